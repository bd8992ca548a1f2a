/*
 * Reads and writes 2048-byte card dump files and builds a dump from the daemon's replies.
 * load_dump checks the file type and exact size with fstat, reads until the buffer is full, then
 * probes for one more byte. save_dump first runs dump_target_ok, then writes a temporary file
 * beside the target, syncs it and renames it into place. dump_from_reads places each header field
 * at its card offset in the byte order the card uses. The accessors copy those areas back out.
 */
#include "client/card_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "contract/byte_order.h"

namespace vornclient {
namespace {

using vornbytes::put_be16;
using vornbytes::put_be32;

std::string size_message(const std::string& path, long long size) {
    return path + ": a card dump is exactly " + std::to_string(kCardSize) + " bytes, this file has " +
           std::to_string(size);
}

// Loops over partial writes and retries on EINTR; any other error or a zero-byte write counts as
// failure.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool load_dump(const std::string& path, CardDump* dump, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) *why = path + ": " + std::strerror(errno);
    if (ok && !S_ISREG(st.st_mode)) {
        *why = path + ": not a regular file";
        ok = false;
    }
    if (ok && static_cast<unsigned long long>(st.st_size) != kCardSize) {
        *why = size_message(path, static_cast<long long>(st.st_size));
        ok = false;
    }
    size_t got = 0;
    // A read returning 0 before 2048 bytes means the file shrank after fstat; the message then
    // reports how many bytes were actually read.
    while (ok && got < kCardSize) {
        ssize_t n = read(fd, dump->data() + got, kCardSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = size_message(path, static_cast<long long>(got));
            ok = false;
        } else {
            got += static_cast<size_t>(n);
        }
    }
    // A file that grew while we read it is no dump either.
    uint8_t extra;
    // After exactly 2048 bytes, read must report end of file (0); a byte or an error both refuse
    // the file.
    if (ok && read(fd, &extra, 1) != 0) {
        *why = path + ": changed size while being read";
        ok = false;
    }
    close(fd);
    return ok;
}

bool dump_target_ok(const std::string& path, bool overwrite, std::string* why) {
    if (path.empty() || path.back() == '/') {
        *why = "'" + path + "': not a file name";
        return false;
    }
    struct stat st;
    // lstat, not stat, so a symbolic link at the path is not a regular file and is refused rather
    // than followed.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *why = path + ": not a regular file; a dump is only written as a new or a regular file";
            return false;
        }
        if (!overwrite) {
            *why = path + ": exists (use --force to replace it)";
            return false;
        }
    } else if (errno != ENOENT) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    const size_t slash = path.rfind('/');
    // Directory of the target. "card.bin" gives ".", "/card.bin" gives "/", and "out/a/card.bin"
    // gives "out/a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = path + ": no directory " + dir;
        return false;
    }
    // Write and search permission on the directory are what creating the temporary file and
    // renaming it need.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = path + ": cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool save_dump(const std::string& path, const CardDump& dump, bool overwrite, std::string* why) {
    if (!dump_target_ok(path, overwrite, why)) return false;
    // The temporary file sits in the target's directory, so the rename stays on one filesystem.
    // The pid keeps two clients from sharing a name, and O_EXCL refuses a name that already exists
    // instead of writing through it.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = path + ": cannot create a file beside it: " + std::strerror(errno);
        return false;
    }
    // fsync comes before the rename, so the name never points at data that has not reached the
    // disk.
    bool ok = write_all(fd, dump.data(), dump.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    // rename replaces the target in one step. On any failure the temporary file is removed and the
    // target is left as it was.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        *why = path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
    }
    return ok;
}

CardDump dump_from_reads(const Outputs& header, const Outputs& data) {
    // Zero-filled, so every card byte that no reply reports stays 0.
    CardDump d{};
    // cardconf and the four counters are stored most significant byte first; the counters are
    // consecutive 16-bit words at offsets 0, 2, 4 and 6 past kCountersOffset.
    put_be32(&d[kCardConfOffset], header.cardconf);
    put_be16(&d[kCountersOffset], header.counta);
    put_be16(&d[kCountersOffset + 2], header.countb);
    put_be16(&d[kCountersOffset + 4], header.countc);
    put_be16(&d[kCountersOffset + 6], header.countd);
    std::memcpy(&d[kAppTagOffset], header.apptag.data(), header.apptag.size());
    vornbytes::put_le16(&d[kAppGenOffset], header.appgen);
    // The header read reports card bytes 64-79 in resdata; 74-79 only come from there.
    if (header.reslen >= kHeaderTailOffset - kAppTagOffset + kHeaderTailSize)
        std::memcpy(&d[kHeaderTailOffset], &header.resdata[kHeaderTailOffset - kAppTagOffset], kHeaderTailSize);
    // resdata[i] holds card byte kAppTagOffset + i, so the tail copy above runs only when reslen
    // reaches the tail's end; otherwise those bytes stay 0. The data area ends with the card, so
    // one copy fills the rest.
    std::memcpy(&d[kCardDataStart], data.carddata.data(), data.carddata.size());
    return d;
}

CardData dump_carddata(const CardDump& d) {
    CardData c;
    std::memcpy(c.data(), &d[kCardDataStart], c.size());
    return c;
}

AppTag dump_apptag(const CardDump& d) {
    AppTag t;
    std::memcpy(t.data(), &d[kAppTagOffset], t.size());
    return t;
}

// get_le16 turns the card's least-significant-first bytes into a host-order value that compares
// directly with Outputs::appgen.
uint16_t dump_appgen(const CardDump& d) { return vornbytes::get_le16(&d[kAppGenOffset]); }

}  // namespace vornclient
