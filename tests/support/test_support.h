// Small helpers shared by the test suites.
#ifndef VORN_TEST_SUPPORT_H
#define VORN_TEST_SUPPORT_H

#include <string>

namespace vorntest {

// A System V key no other test process uses at the same time; n tells keys of one
// process apart.
int unique_shm_key(int n = 0);

// Removes the segment of that key, and the daemon's lock of that key (a semaphore),
// if they exist.
void remove_segment(int key);

// A fresh temporary directory (removed by the caller if wanted).
std::string make_temp_dir(const char* tag);

}  // namespace vorntest

#endif
