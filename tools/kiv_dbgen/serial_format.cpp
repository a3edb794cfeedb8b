/* Serial node records and their compressed blob. */
#include "tools/kiv_dbgen/serial_format.h"

#include <zstd.h>

#include "tools/kiv_dbgen/msg_schema.h"

namespace KivDbGen {
namespace {

// Converts tree nodes to and from the stored blob. Writing goes through EncodeSerial and then
// CompressSerial; reading goes through DecompressSerial and then DecodeSerial. A blob is a 4-byte
// little-endian length of the uncompressed data followed by the zstd data. Both directions apply
// the same size limit, so what is written within it can be read back.
constexpr int COMPRESSION_LEVEL = 19;
// The service decompresses into one buffer; a tree of this size is far beyond any record.
constexpr uint32_t MAX_SERIAL_BYTES = 64U * 1024U * 1024U;

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. GetU32
// is its inverse.
void PutU32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

std::vector<uint8_t> EncodeSerial(const std::vector<SerialNode> &nodes)
{
    std::vector<uint8_t> out;
    out.reserve(nodes.size() * SERIAL_RECORD_BYTES);
    for (const SerialNode &n : nodes) {
        // This order is the stored format and must match the pointer list in DecodeSerial. Fifteen
        // values of 4 bytes make 60 bytes per node, which SERIAL_RECORD_BYTES has to equal.
        for (uint32_t v : {n.parent, n.firstChild, n.next, n.ctrl, n.bitOffset, n.bitSize, n.nodeType,
                           n.arrayIndex, n.nodeId, n.typeId, n.filter, n.alias, n.dims[0], n.dims[1], n.dims[2]}) {
            PutU32(out, v);
        }
    }
    return out;
}

std::vector<SerialNode> DecodeSerial(const uint8_t *data, size_t length)
{
    std::vector<SerialNode> nodes;
    // Reads whole records only; a shorter tail yields no node.
    for (size_t pos = 0; pos + SERIAL_RECORD_BYTES <= length; pos += SERIAL_RECORD_BYTES) {
        const uint8_t *p = data + pos;
        SerialNode n;
        uint32_t *fields[] = {&n.parent, &n.firstChild, &n.next, &n.ctrl, &n.bitOffset, &n.bitSize,
                              &n.nodeType, &n.arrayIndex, &n.nodeId, &n.typeId, &n.filter, &n.alias,
                              &n.dims[0], &n.dims[1], &n.dims[2]};
        for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
            *fields[i] = GetU32(p + 4 * i);
        }
        nodes.push_back(n);
    }
    return nodes;
}

std::vector<uint8_t> CompressSerial(const std::vector<uint8_t> &serial)
{
    // Empty input is refused because a length prefix of 0 is rejected on reading.
    if (serial.empty() || serial.size() > MAX_SERIAL_BYTES) {
        throw SchemaError("tree serial of " + std::to_string(serial.size()) + " bytes cannot be stored");
    }
    std::vector<uint8_t> blob;
    PutU32(blob, static_cast<uint32_t>(serial.size()));
    size_t bound = ZSTD_compressBound(serial.size());
    // Sized for the worst case before taking the pointer, since a resize may move the data. The
    // blob is cut to the real length afterwards.
    blob.resize(4 + bound);
    size_t n = ZSTD_compress(blob.data() + 4, bound, serial.data(), serial.size(), COMPRESSION_LEVEL);
    if (ZSTD_isError(n)) {
        throw SchemaError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    }
    blob.resize(4 + n);
    return blob;
}

std::vector<uint8_t> DecompressSerial(const uint8_t *blob, size_t length, const std::string &where)
{
    if (length < 4) {
        throw SchemaError(where + ": tree serial blob of " + std::to_string(length) + " bytes has no length prefix");
    }
    uint32_t expected = GetU32(blob);
    // The prefix sets the size of the allocation below, so it is bounded first.
    if (expected == 0 || expected > MAX_SERIAL_BYTES) {
        throw SchemaError(where + ": tree serial length prefix " + std::to_string(expected) + " is not usable");
    }
    std::vector<uint8_t> out(expected);
    size_t n = ZSTD_decompress(out.data(), out.size(), blob + 4, length - 4);
    if (ZSTD_isError(n)) {
        throw SchemaError(where + ": tree serial does not decompress: " + ZSTD_getErrorName(n));
    }
    // Output longer than the prefix says already fails in zstd for lack of room; this catches
    // output that is shorter.
    if (n != expected) {
        throw SchemaError(where + ": tree serial decompresses to " + std::to_string(n) + " bytes, prefix says " +
                          std::to_string(expected));
    }
    return out;
}

} // namespace KivDbGen
