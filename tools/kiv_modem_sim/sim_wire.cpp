/*
 * Encodes and decodes the byte messages of a simulated modem driver, low byte first. The Put
 * functions grow the buffer as needed, while the Get functions check no length, so the parsers
 * test sizes before reading. Parsed requests hold pointers into the caller's bytes and are valid
 * only as long as those bytes are. The builders append their content first and write the netlink
 * head last, because its length field is taken from the finished buffer. BuildKernelMessages takes
 * a complete CHR message, such as BuildChrMsg returns, and cuts it into segments.
 */
#include "sim_wire.h"

#include <cstdio>

namespace KivModemSim {

// Overwrites bytes in place, or grows the buffer when it ends before at + 2. The growth is
// zero-filled, so writing into an empty buffer or past its end is allowed: 0x1234 at 0 gives 34
// 12.
void PutU16(Bytes &out, size_t at, uint16_t v)
{
    if (out.size() < at + 2) {
        out.resize(at + 2);
    }
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(Bytes &out, size_t at, uint32_t v)
{
    if (out.size() < at + 4) {
        out.resize(at + 4);
    }
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
    }
}

void PutU64(Bytes &out, size_t at, uint64_t v)
{
    PutU32(out, at, static_cast<uint32_t>(v & 0xFFFFFFFFULL));
    PutU32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

// The caller must know that two bytes are present. Building the value byte by byte works at any
// alignment and host byte order.
uint16_t GetU16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t GetU32(const uint8_t *at)
{
    // Widened before the shift: a top byte of 0x80 or more shifted by 24 as a plain int would
    // reach the sign bit.
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

uint64_t GetU64(const uint8_t *at)
{
    return static_cast<uint64_t>(GetU32(at)) | (static_cast<uint64_t>(GetU32(at + 4)) << 32);
}


bool ParseNlRequest(const uint8_t *data, size_t len, NlRequest &req)
{
    if (data == nullptr || len < GENL_HDR_LEN) {
        return false;
    }
    req.nlmsgLen = GetU32(data);
    req.type = GetU16(data + 4);
    req.flags = GetU16(data + 6);
    req.seq = GetU32(data + 8);
    req.pid = GetU32(data + 12);
    req.cmd = data[16];
    req.version = data[17];
    // Both lengths are now at least 20, so the subtraction for bodyLen cannot wrap. With 100 bytes
    // received, nlmsgLen 36 gives a body of 16 and nlmsgLen 200 a body of 80. On this failure the
    // head fields of req are already filled.
    if (req.nlmsgLen < GENL_HDR_LEN) {
        return false;
    }
    // The body ends where the netlink message or the datagram ends, whichever is first.
    size_t end = (req.nlmsgLen < len) ? req.nlmsgLen : len;
    req.body = data + GENL_HDR_LEN;
    req.bodyLen = static_cast<uint32_t>(end - GENL_HDR_LEN);
    return true;
}

// Walks the attributes, each a 2-byte length that includes its 4-byte head, a 2-byte type and the
// value. The name is left untouched when false is returned.
bool ParseFamilyName(const NlRequest &req, std::string &name)
{
    uint32_t at = 0;
    while (at + 4 <= req.bodyLen) {
        uint16_t nlaLen = GetU16(req.body + at);
        uint16_t nlaType = GetU16(req.body + at + 2);
        // A length of 0 would keep the loop on the same attribute forever, and one past the body
        // would read beyond the request.
        if (nlaLen < 4 || at + nlaLen > req.bodyLen) {
            return false;
        }
        if (nlaType == CTRL_ATTR_FAMILY_NAME) {
            const char *text = reinterpret_cast<const char *>(req.body + at + 4);
            size_t n = 0;
            // Stops at the terminator or the attribute's end, so a name without a closing zero is
            // accepted too.
            while (n < nlaLen - 4U && text[n] != '\0') {
                ++n;
            }
            name.assign(text, n);
            return true;
        }
        // The next attribute starts on a multiple of 4: a length of 7 moves on by 8.
        at += (nlaLen + 3U) & ~3U;
    }
    return false;
}

namespace {
// The length field counts head and value but not the padding: a 5-byte value gives length 9 and
// takes 12 bytes. The padding looks at the whole buffer, so the buffer must start at a multiple of
// 4, as the 20-byte head and the empty nested buffers do.
void AppendAttr(Bytes &out, uint16_t type, const Bytes &value)
{
    size_t at = out.size();
    PutU16(out, at, static_cast<uint16_t>(4 + value.size()));
    PutU16(out, at + 2, type);
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

Bytes U32Value(uint32_t v)
{
    Bytes b;
    PutU32(b, 0, v);
    return b;
}

// Call it once the content is complete, as the current size becomes the message length. The first
// 16 bytes must already be reserved, since they are overwritten.
void PutNlHead(Bytes &out, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid)
{
    PutU32(out, 0, static_cast<uint32_t>(out.size()));
    PutU16(out, 4, type);
    PutU16(out, 6, flags);
    PutU32(out, 8, seq);
    PutU32(out, 12, pid);
}
} // namespace

Bytes BuildFamilyReply(const NlRequest &req, const std::string &name, uint16_t familyId)
{
    Bytes out(GENL_HDR_LEN, 0);
    out[16] = CTRL_CMD_NEWFAMILY;
    out[17] = 2;
    Bytes nameValue(name.begin(), name.end());
    nameValue.push_back(0);
    // The controller's order: name, id, version, header size, highest attribute, operations.
    AppendAttr(out, CTRL_ATTR_FAMILY_NAME, nameValue);
    Bytes idValue;
    PutU16(idValue, 0, familyId);
    AppendAttr(out, CTRL_ATTR_FAMILY_ID, idValue);
    AppendAttr(out, 3, U32Value(1));
    AppendAttr(out, 4, U32Value(0));
    AppendAttr(out, 5, U32Value(1));
    Bytes op;
    AppendAttr(op, 1, U32Value(1));   // CTRL_ATTR_OP_ID
    AppendAttr(op, 2, U32Value(0));   // CTRL_ATTR_OP_FLAGS
    Bytes ops;
    // Two levels of nesting: op is 16 bytes, ops wraps it as entry 1 in 20 bytes, and the outer
    // attribute takes 24.
    AppendAttr(ops, 1, op);
    AppendAttr(out, 6 | 0x8000, ops); // nested CTRL_ATTR_OPS
    PutNlHead(out, GENL_ID_CTRL, 0, req.seq, req.pid);
    return out;
}

Bytes BuildErrorReply(const NlRequest &req, const uint8_t *reqData, size_t reqLen, int32_t error)
{
    Bytes out(NL_HDR_LEN, 0);
    PutU32(out, NL_HDR_LEN, static_cast<uint32_t>(error));
    // The request's own netlink head follows the error code.
    size_t quoted = (reqLen < NL_HDR_LEN) ? reqLen : NL_HDR_LEN;
    out.insert(out.end(), reqData, reqData + quoted);
    // Zero-fills the quote of a request shorter than 16 bytes, so the reply is 36 bytes whatever
    // came in.
    out.resize(NL_HDR_LEN + 4 + NL_HDR_LEN, 0);
    PutNlHead(out, NLMSG_ERROR, 0x100, req.seq, req.pid); // NLM_F_CAPPED
    return out;
}

// The payload points into body. msgLen keeps the claimed length while payloadLen is cut to what
// arrived: a claim of 100 in 44 bytes gives 20.
bool ParseChrHead(const uint8_t *body, size_t len, ChrHead &head)
{
    if (body == nullptr || len < KIV_HDR_LEN) {
        return false;
    }
    head.control = GetU32(body);
    head.msgType = GetU32(body + 12);
    head.msgSn = GetU32(body + 16);
    head.msgLen = GetU32(body + 20);
    head.payload = body + KIV_HDR_LEN;
    size_t present = len - KIV_HDR_LEN;
    head.payloadLen = static_cast<uint32_t>((head.msgLen < present) ? head.msgLen : present);
    return true;
}

Bytes BuildChrMsg(uint32_t msgType, uint32_t msgSn, const Bytes &payload)
{
    Bytes out(KIV_HDR_LEN, 0);
    PutU32(out, 12, msgType);
    PutU32(out, 16, msgSn);
    PutU32(out, 20, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes BuildReplyPayload(uint32_t moduleId, uint16_t modemId, uint16_t almId, uint32_t chrPid, uint32_t result)
{
    Bytes out(16, 0);
    PutU32(out, 0, moduleId);
    PutU16(out, 4, modemId);
    PutU16(out, 6, almId);
    PutU32(out, 8, chrPid);
    PutU32(out, 12, result);
    return out;
}

Bytes BuildRecord(const RecordSpec &rec, uint64_t timeStamp)
{
    Bytes out(RECORD_HDR_LEN, 0);
    PutU32(out, 0, rec.moduleId);
    PutU16(out, 4, rec.modemId);
    PutU16(out, 6, rec.almId);
    PutU16(out, 10, rec.subEvent ? RECORD_KIND_SUB_EVENT : 0);
    PutU64(out, 12, timeStamp);
    PutU32(out, 20, static_cast<uint32_t>(rec.data.size()));
    // The extension moves the data from offset 24 to 52. The length at offset 20 counts the data
    // alone.
    if (rec.subEvent) {
        out.resize(RECORD_HDR_LEN + SUB_EVENT_EXT_LEN, 0);
        PutU16(out, 44, rec.subEventId);
        PutU32(out, 48, rec.subEventFlag);
    }
    out.insert(out.end(), rec.data.begin(), rec.data.end());
    return out;
}

std::vector<Bytes> BuildKernelMessages(const Bytes &chrMsg, uint16_t familyId, uint32_t portId, uint32_t segBodyMax)
{
    std::vector<Bytes> out;
    if (chrMsg.size() < SEG_HEAD_LEN) {
        return out;
    }
    // A size out of range, 0 included, falls back to the largest, 4096 - 48 - 12 = 4036.
    if (segBodyMax < SEG_SIZE_MIN || segBodyMax > SEG_BODY_MAX) {
        segBodyMax = SEG_BODY_MAX;
    }
    // Split the bytes after the 12-byte control part; no piece may fall below the minimum.
    size_t bodyLen = chrMsg.size() - SEG_HEAD_LEN;
    std::vector<size_t> pieces;
    size_t left = bodyLen;
    while (left > segBodyMax) {
        size_t piece = segBodyMax;
        // With 4040 bytes left and a maximum of 4036, a full piece would leave 4, so this one
        // shrinks to 4020 and leaves 20. As the maximum is at least 40, the shortened piece stays
        // above 20 itself.
        if (left - piece < SEG_BODY_MIN) {
            piece = left - SEG_BODY_MIN;
        }
        pieces.push_back(piece);
        left -= piece;
    }
    // Also runs for an empty body, so a bare 12-byte message still yields one kernel message.
    pieces.push_back(left);
    size_t at = SEG_HEAD_LEN;
    for (size_t i = 0; i < pieces.size(); ++i) {
        Bytes msg;
        // Sized once up front: one allocation per segment (and no false bounds warning at -O3).
        msg.reserve(KERNEL_HEAD_LEN + SEG_HEAD_LEN + pieces[i]);
        msg.resize(KERNEL_HEAD_LEN, 0);
        msg.insert(msg.end(), chrMsg.begin(), chrMsg.begin() + SEG_HEAD_LEN);
        // Clears any mark the input carried in the top two bits, so that only the position of the
        // segment decides it.
        uint32_t control = GetU32(chrMsg.data()) & ~(3U << 30);
        if (i + 1 < pieces.size()) {
            control |= SEG_MARK_MORE;
        }
        PutU32(msg, KERNEL_HEAD_LEN, control);
        msg.insert(msg.end(), chrMsg.begin() + at, chrMsg.begin() + at + pieces[i]);
        at += pieces[i];
        // Must follow the body insert, or the length would miss the piece. A full piece makes 48 +
        // 12 + 4036 = 4096 bytes.
        PutNlHead(msg, familyId, 0, 0, portId);
        msg[16] = 1;
        msg[17] = 1;
        // One attribute holds the rest of the head and the CHR bytes.
        PutU16(msg, 20, static_cast<uint16_t>(msg.size() - GENL_HDR_LEN));
        PutU16(msg, 22, 1);
        out.push_back(std::move(msg));
    }
    return out;
}

} // namespace KivModemSim
