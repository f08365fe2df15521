// btrfs compresses each extent of up to 128 KiB whole, in one of three ways
// (fs/btrfs/zlib.c, zstd.c and lzo.c in the kernel):
//   zlib: one zlib stream. The kernel inflates it raw after its 2-byte
//     header and never checks the adler32 at its end; so does this.
//   zstd: one zstd frame, of a window of at most 128 KiB; the sectors it
//     leaves unfilled are zeros.
//   LZO: a 4-byte little-endian total length (itself included), then for
//     each sector's worth of the file a 4-byte length and an LZO1X stream
//     of that many bytes that decompresses to at most a sector. A length
//     never straddles a sector: where fewer than 4 bytes are left in one,
//     they are zeros and the next length begins the next sector.
// LZO1X is read as Linux's Documentation/staging/lzo.rst describes what its
// decompressor takes: instructions that copy literals from the input or
// matches from the output already written, each telling how many literals
// (0 to 3) follow it, with an end marker of a match at distance 16384.
#include "decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "region.h"

namespace img::fs {

namespace {

// What zstd's window may be for an extent of 128 KiB, as the kernel sets it.
constexpr int ZSTD_WINDOW_LOG = 17;
constexpr size_t LZO_LENGTH = 4;

[[noreturn]] void refuse(const std::string &what, const std::string &why) { throw Refused(what + ": " + why); }

std::string past(size_t limit) { return "it inflates past its " + std::to_string(limit) + " bytes"; }

std::string inflate_zlib(const unsigned char *in, size_t size, size_t limit, const std::string &what) {
    // A zlib header: deflate, a window of up to 32 KiB, no preset
    // dictionary, its check bits good.
    if (size < 2 || (in[0] & 0x0f) != Z_DEFLATED || (in[0] >> 4) > 7 || (in[1] & 0x20) != 0 ||
        ((in[0] << 8) | in[1]) % 31 != 0)
        refuse(what, "not a zlib stream");
    z_stream stream{};
    if (inflateInit2(&stream, -((in[0] >> 4) + 8)) != Z_OK) refuse(what, "zlib cannot start");
    std::unique_ptr<z_stream, int (*)(z_stream *)> end(&stream, inflateEnd);
    std::string out(limit, '\0');
    stream.next_in = const_cast<unsigned char *>(in + 2);
    stream.avail_in = static_cast<uInt>(size - 2);
    stream.next_out = reinterpret_cast<unsigned char *>(out.data());
    stream.avail_out = static_cast<uInt>(limit);
    for (;;) {
        const int ret = inflate(&stream, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK) continue;
        if (ret != Z_BUF_ERROR) refuse(what, std::string("zlib: ") + (stream.msg ? stream.msg : "a corrupt stream"));
        if (stream.avail_out != 0) refuse(what, "the zlib stream ends early");
        // The buffer is full: the stream may end here, or hold more.
        unsigned char spare;
        stream.next_out = &spare;
        stream.avail_out = 1;
        const int more = inflate(&stream, Z_NO_FLUSH);
        if (stream.avail_out == 0) refuse(what, past(limit));
        if (more != Z_STREAM_END && more != Z_BUF_ERROR && more != Z_OK)
            refuse(what, std::string("zlib: ") + (stream.msg ? stream.msg : "a corrupt stream"));
        break;
    }
    out.resize(std::min<uLong>(stream.total_out, limit));
    return out;
}

std::string inflate_zstd(const unsigned char *in, size_t size, size_t limit, const std::string &what) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG)))
        refuse(what, "zstd cannot start");
    std::string out(limit, '\0');
    ZSTD_inBuffer input{in, size, 0};
    ZSTD_outBuffer output{out.data(), limit, 0};
    for (;;) {
        const size_t ret = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(ret)) refuse(what, std::string("zstd: ") + ZSTD_getErrorName(ret));
        if (ret == 0) break;  // the frame's end; what follows is padding
        if (output.pos == output.size) {
            // The buffer is full: the frame may end here, or hold more.
            unsigned char spare;
            ZSTD_outBuffer extra{&spare, 1, 0};
            const size_t more = ZSTD_decompressStream(context.get(), &extra, &input);
            if (extra.pos != 0) refuse(what, past(limit));
            if (ZSTD_isError(more)) refuse(what, std::string("zstd: ") + ZSTD_getErrorName(more));
            break;
        }
        if (input.pos == input.size) refuse(what, "the zstd frame ends early");
    }
    out.resize(output.pos);
    return out;
}

// One LZO1X stream into out[0, limit); returns how many bytes it wrote.
// too_long is why a stream that would write past limit is refused.
size_t lzo1x(const unsigned char *in, size_t size, unsigned char *out, size_t limit, const std::string &what,
             const std::string &too_long) {
    size_t ip = 0, op = 0;
    auto need = [&](uint64_t count) {
        if (size - ip < count) refuse(what, "an LZO segment ends inside an instruction");
    };
    auto literals = [&](uint64_t count) {
        need(count);
        if (count > limit - op) refuse(what, too_long);
        memcpy(out + op, in + ip, count);
        ip += count;
        op += count;
    };
    // A length too long for its field: 255 for each zero byte, then the
    // first byte that is not zero. Each byte is one of the input's, so the
    // sum stays far from overflowing.
    auto extended = [&](uint64_t base) {
        for (uint64_t zeros = 0;; zeros++) {
            need(1);
            if (const unsigned char byte = in[ip++]; byte != 0) return base + 255 * zeros + byte;
        }
    };
    auto match = [&](uint64_t distance, uint64_t length) {
        if (distance > op) refuse(what, "an LZO match reaches before its segment's start");
        if (length > limit - op) refuse(what, too_long);
        // Byte by byte: a match may overlap what it writes.
        for (uint64_t i = 0; i < length; i++, op++) out[op] = out[op - distance];
    };

    need(1);
    // LZO-RLE marks its streams with a first byte of 17; btrfs never writes it.
    if (in[0] == 17 && size >= 5) refuse(what, "an LZO-RLE stream");
    // How many literals the last instruction copied: 0, 1 to 3, or 4 for more.
    int state = 0;
    if (in[0] > 17) {
        const unsigned count = in[ip++] - 17u;
        literals(count);
        state = count < 4 ? static_cast<int>(count) : 4;
    }
    for (;;) {
        need(1);
        const unsigned t = in[ip++];
        uint64_t distance = 0, length = 0;
        unsigned after = 0;
        if (t < 16) {
            if (state == 0) {
                literals((t != 0 ? t : extended(15)) + 3);
                state = 4;
                continue;
            }
            need(1);
            const unsigned high = in[ip++];
            distance = (high << 2) + ((t >> 2) & 3) + (state < 4 ? 1 : 2049);
            length = state < 4 ? 2 : 3;
            after = t & 3;
        } else if (t < 32) {
            length = ((t & 7) != 0 ? t & 7 : extended(7)) + 2;
            need(2);
            const unsigned word = le16(in + ip);
            ip += 2;
            distance = 16384 + ((t & 8) << 11) + (word >> 2);
            if (distance == 16384) {
                if (length != 3) refuse(what, "an LZO end marker of length " + std::to_string(length));
                if (ip != size) refuse(what, "an LZO segment holds bytes after its end");
                return op;
            }
            after = word & 3;
        } else if (t < 64) {
            length = ((t & 31) != 0 ? t & 31 : extended(31)) + 2;
            need(2);
            const unsigned word = le16(in + ip);
            ip += 2;
            distance = (word >> 2) + 1;
            after = word & 3;
        } else {
            need(1);
            const unsigned high = in[ip++];
            length = t < 128 ? 3 + ((t >> 5) & 1) : 5 + ((t >> 5) & 3);
            distance = (high << 3) + ((t >> 2) & 7) + 1;
            after = t & 3;
        }
        match(distance, length);
        literals(after);
        state = static_cast<int>(after);
    }
}

std::string inflate_lzo(const unsigned char *in, size_t size, size_t limit, uint32_t sectorsize,
                        const std::string &what) {
    if (sectorsize == 0) refuse(what, "a sector of 0 bytes");
    if (size < LZO_LENGTH) refuse(what, "an LZO extent of " + std::to_string(size) + " bytes");
    const size_t total = le32(in);
    if (total < LZO_LENGTH || total > size)
        refuse(what,
               "an LZO extent says it holds " + std::to_string(total) + " of its " + std::to_string(size) + " bytes");
    // What LZO1X takes at most to store a sector that does not compress.
    const size_t worst = sectorsize + sectorsize / 16 + 64 + 3;
    std::string out(limit, '\0');
    size_t at = LZO_LENGTH, written = 0;
    while (at < total) {
        if (total - at < LZO_LENGTH) refuse(what, "an LZO extent ends inside a segment's length");
        const size_t segment = le32(in + at);
        at += LZO_LENGTH;
        if (segment > total - at || segment > worst)
            refuse(what, "an LZO segment of " + std::to_string(segment) + " bytes at byte " + std::to_string(at));
        const bool sector_first = limit - written > sectorsize;
        const size_t room = sector_first ? sectorsize : limit - written;
        written +=
            lzo1x(in + at, segment, reinterpret_cast<unsigned char *>(out.data()) + written, room, what,
                  sector_first ? "an LZO segment inflates past its sector of " + std::to_string(sectorsize) + " bytes"
                               : past(limit));
        at += segment;
        if (const size_t left = sectorsize - at % sectorsize; left < LZO_LENGTH) at += left;
    }
    out.resize(written);
    return out;
}

}  // namespace

std::string decompress(Compression type, const unsigned char *in, size_t size, size_t limit, uint32_t sectorsize,
                       const std::string &what) {
    // Far more than an extent holds, and within what zlib counts.
    constexpr size_t MOST = size_t{1} << 30;
    if (size > MOST || limit > MOST) refuse(what, "an extent of more than 1 GiB");
    switch (type) {
        case Compression::zlib:
            return inflate_zlib(in, size, limit, what);
        case Compression::zstd:
            return inflate_zstd(in, size, limit, what);
        case Compression::lzo:
            return inflate_lzo(in, size, limit, sectorsize, what);
    }
    refuse(what, "compression " + std::to_string(static_cast<int>(type)));
}

}  // namespace img::fs
