/*
 * Builds the command table by expanding each row of the command list macro, then finds a code's
 * row by a linear scan; a code with no row gives nullptr.
 */
#include "client/command_codes.h"

namespace vornclient {
namespace {

const CommandInfo kCommands[] = {
#define VORN_CLIENT_COMMAND_ROW(constant, code, handler, text, timeout, cancellable, progress) \
    {constant, #handler, text, VORN_TIMEOUT_##timeout##_MS, cancellable != 0, ProgressField::progress},
    VORN_COMMAND_LIST(VORN_CLIENT_COMMAND_ROW)
#undef VORN_CLIENT_COMMAND_ROW
};

}  // namespace

const CommandInfo* command_info(uint8_t code) {
    for (const CommandInfo& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace vornclient
