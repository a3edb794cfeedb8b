-- kiv_chr.lua: Wireshark dissector for the CHR messages of the generic netlink family
-- "kiv_genl", on top of Wireshark's generic netlink dissector. Load it with
--   wireshark -X lua_script:kiv_chr.lua capture.pcap    (or copy it to the personal plugins folder)
-- A kiv_host --capture file begins with the family exchange, so the family id maps to the name.
--
-- To the kernel:   genl head (4) | CHR head (24): control, reserved[8], type, serial, length | payload
-- From the kernel: genl head (4) | kernel head (28) | segment head (12): control (bits 31..30:
--                  2 = more segments follow), reserved[8] | segment body; the first body begins
--                  with type, serial, length, then records (type 4, 9, 10) or a reply (3, 23..25).

local kiv = Proto("kiv_chr", "KIV CHR message")

local MSG_TYPES = {
    [1] = "query", [3] = "notify", [4] = "cnf", [9] = "ind", [10] = "ind_ex",
    [20] = "setting_black_list", [21] = "setting_priority", [22] = "setting_ex",
    [23] = "reply", [24] = "switch/reply_ok", [25] = "reply_fail",
}
local SEGMENT_MARKS = { [0] = "last", [1] = "last", [2] = "more", [3] = "last" }

local f = kiv.fields
f.direction = ProtoField.string("kiv_chr.direction", "Direction")
f.control = ProtoField.uint32("kiv_chr.control", "Control word", base.HEX)
f.segment = ProtoField.string("kiv_chr.segment", "Segment mark")
f.msg_type = ProtoField.uint32("kiv_chr.msg_type", "Message type", base.DEC, MSG_TYPES)
f.msg_sn = ProtoField.uint32("kiv_chr.msg_sn", "Serial number", base.DEC)
f.msg_len = ProtoField.uint32("kiv_chr.msg_len", "Message length", base.DEC)
f.switch_on = ProtoField.uint32("kiv_chr.switch_on", "CHR switch on", base.DEC)
f.rec_module = ProtoField.uint32("kiv_chr.record.module_id", "Module id", base.HEX)
f.rec_modem = ProtoField.uint16("kiv_chr.record.modem_id", "Modem id", base.DEC)
f.rec_alm = ProtoField.uint16("kiv_chr.record.alm_id", "Alarm id", base.HEX)
f.rec_kind = ProtoField.uint16("kiv_chr.record.kind", "Record kind", base.DEC)
f.rec_time = ProtoField.uint64("kiv_chr.record.timestamp", "Time stamp", base.DEC)
f.rec_len = ProtoField.uint32("kiv_chr.record.data_len", "Data length", base.DEC)
f.rec_data = ProtoField.bytes("kiv_chr.record.data", "Data")
f.rep_module = ProtoField.uint32("kiv_chr.reply.module_id", "Module id", base.HEX)
f.rep_modem = ProtoField.uint16("kiv_chr.reply.modem_id", "Modem id", base.DEC)
f.rep_alm = ProtoField.uint16("kiv_chr.reply.alm_id", "Alarm id", base.HEX)
f.rep_pid = ProtoField.uint32("kiv_chr.reply.chr_pid", "CHR pid", base.DEC)
f.rep_result = ProtoField.uint32("kiv_chr.reply.result", "Result", base.DEC)
f.payload = ProtoField.bytes("kiv_chr.payload", "Payload")

local GENL_HEAD = 4
local KERNEL_HEAD = 28
local SEGMENT_HEAD = 12
local RECORD_HEAD = 24
local REPLY_LEN = 16
local nl_request = Field.new("netlink.hdr_flags.request")
-- Segments after the first carry no message head: marked on the first pass, in capture order.
local continues = {}
local previous_more = false

local function add_records(tvb, tree, off)
    while off + RECORD_HEAD <= tvb:len() do
        local len = tvb(off + 20, 4):le_uint()
        local rec = tree:add(kiv, tvb(off, math.min(RECORD_HEAD + len, tvb:len() - off)), "Record")
        rec:add_le(f.rec_module, tvb(off, 4))
        rec:add_le(f.rec_modem, tvb(off + 4, 2))
        rec:add_le(f.rec_alm, tvb(off + 6, 2))
        rec:add_le(f.rec_kind, tvb(off + 10, 2))
        rec:add_le(f.rec_time, tvb(off + 12, 8))
        rec:add_le(f.rec_len, tvb(off + 20, 4))
        off = off + RECORD_HEAD
        if len == 0 then
            -- nothing to show
        elseif off + len > tvb:len() then
            rec:add_expert_info(PI_MALFORMED, PI_ERROR, "record longer than the message")
            return
        else
            rec:add(f.rec_data, tvb(off, len))
        end
        off = off + len
    end
end

local function add_reply(tvb, tree, off)
    if off + REPLY_LEN > tvb:len() then
        return
    end
    local rep = tree:add(kiv, tvb(off, REPLY_LEN), "Reply")
    rep:add_le(f.rep_module, tvb(off, 4))
    rep:add_le(f.rep_modem, tvb(off + 4, 2))
    rep:add_le(f.rep_alm, tvb(off + 6, 2))
    rep:add_le(f.rep_pid, tvb(off + 8, 4))
    rep:add_le(f.rep_result, tvb(off + 12, 4))
end

-- type, serial, length at off; what follows by type.
local function add_message(tvb, pinfo, tree, off, outgoing)
    if off + 12 > tvb:len() then
        return
    end
    local msg_type = tvb(off, 4):le_uint()
    tree:add_le(f.msg_type, tvb(off, 4))
    tree:add_le(f.msg_sn, tvb(off + 4, 4))
    tree:add_le(f.msg_len, tvb(off + 8, 4))
    pinfo.cols.info:append(string.format(" %s sn=%u", MSG_TYPES[msg_type] or ("type " .. msg_type),
        tvb(off + 4, 4):le_uint()))
    off = off + 12
    if outgoing and msg_type == 24 and off + 12 <= tvb:len() then
        tree:add_le(f.switch_on, tvb(off + 8, 4))
    elseif not outgoing and (msg_type == 4 or msg_type == 9 or msg_type == 10) then
        add_records(tvb, tree, off)
    elseif not outgoing and (msg_type == 3 or (msg_type >= 23 and msg_type <= 25)) then
        add_reply(tvb, tree, off)
    elseif off < tvb:len() then
        tree:add(f.payload, tvb(off))
    end
end

function kiv.dissector(tvb, pinfo, tree)
    if tvb:len() < GENL_HEAD then
        return 0
    end
    pinfo.cols.protocol = "KIV CHR"
    local req = nl_request()
    local outgoing = req ~= nil and req.value ~= 0 and req.value ~= false
    local sub = tree:add(kiv, tvb(), "KIV CHR message")
    sub:add(f.direction, outgoing and "to kernel" or "from kernel")
    pinfo.cols.info:set(outgoing and "CHR to kernel" or "CHR from kernel")
    local off = GENL_HEAD
    if outgoing then
        if off + 24 > tvb:len() then
            return tvb:len()
        end
        sub:add_le(f.control, tvb(off, 4))
        add_message(tvb, pinfo, sub, off + 12, true)
        return tvb:len()
    end
    off = off + KERNEL_HEAD
    if off + SEGMENT_HEAD > tvb:len() then
        return tvb:len()
    end
    local control = tvb(off, 4):le_uint()
    local mark = SEGMENT_MARKS[bit.rshift(control, 30)]
    sub:add_le(f.control, tvb(off, 4))
    sub:add(f.segment, tvb(off, 4), mark)
    pinfo.cols.info:append(" [" .. mark .. "]")
    if not pinfo.visited then
        continues[pinfo.number] = previous_more
        previous_more = (mark == "more")
    end
    if continues[pinfo.number] then
        pinfo.cols.info:append(" continued segment")
        if off + SEGMENT_HEAD < tvb:len() then
            sub:add(f.payload, tvb(off + SEGMENT_HEAD))
        end
    else
        add_message(tvb, pinfo, sub, off + SEGMENT_HEAD, false)
    end
    return tvb:len()
end

DissectorTable.get("genl.family"):add("kiv_genl", kiv)
