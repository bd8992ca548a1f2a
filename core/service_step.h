// The service step: the request pending in the command block is announced on the
// console, run, and its seqno advanced. The daemon's loop serves every request through
// it, and so do the command-layer harness, the benchmarks and the fuzz targets, so that
// what they check and measure is the step the daemon takes.
#ifndef VORN_SERVICE_STEP_H
#define VORN_SERVICE_STEP_H

class ICCDAEMON;

namespace vorn {

class ServiceStep {
public:
    explicit ServiceStep(ICCDAEMON& d) : d_(d) {}

    // Serves the request pending in the block (the caller saw seqno move); exec()'s
    // value: -1 when no command has that code.
    int serve();
    // The last serve() refused its request (unknown code, or still held by the client):
    // it stays pending, and is announced once however often it is looked at again.
    bool refused() const { return refused_cmd_ >= 0; }

private:
    ICCDAEMON& d_;
    int refused_cmd_ = -1;
    int refused_seq_ = -1;
};

}  // namespace vorn

#endif
