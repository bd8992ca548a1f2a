// The Prometheus text exposition format, written by hand: families with their HELP and
// TYPE lines, samples with escaped labels, and fixed-bucket histograms.
#ifndef VORN_STATION_PROM_TEXT_H
#define VORN_STATION_PROM_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vornstation {

struct PromLabel {
    std::string name, value;
};
using PromLabels = std::vector<PromLabel>;

class PromWriter {
public:
    // Starts a family; its samples follow before the next family.
    void family(const std::string& name, const char* type, const char* help);
    void sample(const std::string& name, const PromLabels& labels, double value);
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

// Cumulative buckets as the format counts them; the bounds are upper bounds, ascending.
class Histogram {
public:
    explicit Histogram(const std::vector<double>* bounds);
    void observe(double v);
    // The family's _bucket, _sum and _count samples with these labels.
    void write(PromWriter& w, const std::string& name, const PromLabels& labels) const;

private:
    const std::vector<double>* bounds_;
    std::vector<uint64_t> counts_;  // per bucket, not cumulative; the last is +Inf
    double sum_ = 0;
    uint64_t count_ = 0;
};

}  // namespace vornstation

#endif
