// Reassembles the image chunks of unit command 0x7B into the printer's 400 x 556
// one-bit canvas. A transfer is a run of chunks numbered from 1 that share one window
// header; its window is placed on the canvas only when its last chunk has arrived, so
// an abandoned or broken transfer leaves the canvas as it was. The end mark 0x30 on
// the last chunk prints the canvas, which then starts blank again.
#ifndef VORNSIM_IMAGE_ASSEMBLER_H
#define VORNSIM_IMAGE_ASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornsim {

class ImageAssembler {
public:
    enum class Result {
        Stored,  // chunk kept, more to come
        Placed,  // last chunk: window placed on the canvas, no print yet
        Print,   // last chunk with the print mark: take_picture()
        Error,   // chunk refused (see last_error()); the transfer in progress is dropped
    };

    ImageAssembler();
    Result add(const uint8_t* chunk, size_t n);
    // The canvas to print (27800 bytes); the canvas is blank afterwards.
    std::vector<uint8_t> take_picture();
    void reset();  // drops the transfer in progress and blanks the canvas

    int errors() const { return errors_; }
    const std::string& last_error() const { return last_error_; }
    const std::vector<uint8_t>& canvas() const { return canvas_; }

private:
    struct Window {
        int width = 0, height = 0, left = 0, top = 0;  // pixels, rows
        size_t total() const { return static_cast<size_t>(width / 8) * height; }
    };
    Result refuse(const char* why);
    Result start(const uint8_t* chunk);
    bool continues(const uint8_t* chunk) const;
    void place();

    std::vector<uint8_t> canvas_;
    bool active_ = false;
    uint8_t header_[9] = {};  // offsets 1 to 9 of the first chunk: mode and window
    uint8_t count_ = 0;
    uint8_t next_number_ = 0;
    Window win_;
    std::vector<uint8_t> data_;
    int errors_ = 0;
    std::string last_error_;
};

}  // namespace vornsim

#endif
