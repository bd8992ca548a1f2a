// Writes a printed picture so a person can look at it: PNG when the build has libpng,
// otherwise a plain PBM file.
#ifndef VORNSIM_IMAGE_FILE_H
#define VORNSIM_IMAGE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vornsim {

// The file name for print number n in dir ("print-0001.png" or ".pbm").
std::string picture_path(const std::string& dir, int n);

// The first number from n on whose picture file dir does not hold yet, so that a
// folder kept from an earlier run keeps its pictures.
int free_picture_number(const std::string& dir, int n);

// bitmap: 400 x 556 pixels, 50 bytes a row, bit 7 leftmost, 1 = ink (drawn black).
// False if the file could not be written; a partial file is removed.
bool write_picture(const std::string& path, const std::vector<uint8_t>& bitmap);

}  // namespace vornsim

#endif
