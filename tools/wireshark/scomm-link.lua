-- Wireshark dissector for the S-COMM serial link, as scomm-sim records it.
--
-- Capture format: pcap, link type USER0 (147). Each record is one link frame
-- as it crossed a line, preceded by one direction octet:
--   0x00  telemetry line, service -> unit (requests)
--   0x01  telecontrol line, unit -> service (replies)
-- Link frame: EB 90 | type | length (16-bit big-endian) | data | sum, the sum
-- being type + length octets + data modulo 256. A command frame (0x1E)
-- carries a CCSDS space packet: 6-octet primary header, the command octets,
-- and a CRC-16/CCITT packet error control.
--
-- Use: tshark -X lua_script:scomm-link.lua -r capture.pcap -V
-- or copy this file to ~/.local/lib/wireshark/plugins/.

local scomm = Proto("scomm", "S-COMM serial link")

local frame_types = {
    [0x1E] = "Command",
    [0x0F] = "Unit telemetry query",
    [0x4B] = "Uplink-command query",
    [0x5A] = "Downlink telemetry",
    [0xA5] = "Telemetry acknowledgement",
    [0xB4] = "Uplinked command",
    [0xE1] = "Execution report",
    [0xF0] = "Unit telemetry",
}
local directions = { [0] = "service -> unit (telemetry line)", [1] = "unit -> service (telecontrol line)" }
local verdicts = { [0] = "bad", [1] = "good" }

local f = scomm.fields
f.direction = ProtoField.uint8("scomm.direction", "Direction", base.DEC, directions)
f.sync = ProtoField.uint16("scomm.sync", "Sync", base.HEX)
f.type = ProtoField.uint8("scomm.type", "Frame type", base.HEX, frame_types)
f.length = ProtoField.uint16("scomm.length", "Data length", base.DEC)
f.data = ProtoField.bytes("scomm.data", "Data")
f.checksum = ProtoField.uint8("scomm.checksum", "Checksum", base.HEX)
f.checksum_calc = ProtoField.uint8("scomm.checksum.calculated", "Calculated checksum", base.HEX)
f.checksum_status = ProtoField.uint8("scomm.checksum.status", "Checksum status", base.DEC, verdicts)
f.status = ProtoField.uint16("scomm.status", "Status code", base.HEX)

f.ccsds_version = ProtoField.uint16("scomm.ccsds.version", "Packet version", base.DEC, nil, 0xE000)
f.ccsds_type = ProtoField.uint16("scomm.ccsds.type", "Packet type", base.DEC, { [0] = "telemetry", [1] = "telecommand" }, 0x1000)
f.ccsds_sec = ProtoField.uint16("scomm.ccsds.sec_hdr", "Secondary header flag", base.DEC, nil, 0x0800)
f.ccsds_apid = ProtoField.uint16("scomm.ccsds.apid", "APID", base.HEX, nil, 0x07FF)
f.ccsds_seqflags = ProtoField.uint16("scomm.ccsds.seq_flags", "Sequence flags", base.DEC,
    { [0] = "continuation", [1] = "first", [2] = "last", [3] = "unsegmented" }, 0xC000)
f.ccsds_seqcount = ProtoField.uint16("scomm.ccsds.seq_count", "Sequence count", base.DEC, nil, 0x3FFF)
f.ccsds_length = ProtoField.uint16("scomm.ccsds.length", "Packet data length", base.DEC)
f.ccsds_command = ProtoField.bytes("scomm.ccsds.command", "Command")
f.ccsds_crc = ProtoField.uint16("scomm.ccsds.crc", "Packet error control", base.HEX)
f.ccsds_crc_status = ProtoField.uint8("scomm.ccsds.crc.status", "Packet error control status", base.DEC, verdicts)

-- In plain arithmetic: Wireshark's Lua is 5.2 on Debian 12 (bit32, no bit
-- operators) and 5.4 on Debian 13 (bit operators, no bit32).
local function xor16(a, b)
    local r, place = 0, 1
    for _ = 1, 16 do
        if a % 2 ~= b % 2 then
            r = r + place
        end
        a, b, place = math.floor(a / 2), math.floor(b / 2), place * 2
    end
    return r
end

local function crc16_ccitt(tvb, offset, len)
    local crc = 0xFFFF
    for i = offset, offset + len - 1 do
        crc = xor16(crc, tvb(i, 1):uint() * 256)
        for _ = 1, 8 do
            if crc >= 0x8000 then
                crc = xor16((crc * 2) % 0x10000, 0x1021)
            else
                crc = (crc * 2) % 0x10000
            end
        end
    end
    return crc
end

local function dissect_packet(tvb, offset, len, tree)
    local p = tree:add(tvb(offset, len), "CCSDS space packet")
    if len < 8 then
        p:add_expert_info(PI_MALFORMED, PI_ERROR, "shorter than header and error control")
        return
    end
    p:add(f.ccsds_version, tvb(offset, 2))
    p:add(f.ccsds_type, tvb(offset, 2))
    p:add(f.ccsds_sec, tvb(offset, 2))
    p:add(f.ccsds_apid, tvb(offset, 2))
    p:add(f.ccsds_seqflags, tvb(offset + 2, 2))
    p:add(f.ccsds_seqcount, tvb(offset + 2, 2))
    p:add(f.ccsds_length, tvb(offset + 4, 2))
    local n = len - 8
    if n > 0 then
        p:add(f.ccsds_command, tvb(offset + 6, n))
    end
    local received = tvb(offset + 6 + n, 2):uint()
    local calculated = crc16_ccitt(tvb, offset, 6 + n)
    p:add(f.ccsds_crc, tvb(offset + 6 + n, 2))
    p:add(f.ccsds_crc_status, received == calculated and 1 or 0):set_generated()
end

function scomm.dissector(tvb, pinfo, tree)
    if tvb:len() < 7 then
        return 0
    end
    pinfo.cols.protocol = "S-COMM"
    local t = tree:add(scomm, tvb())
    local direction = tvb(0, 1):uint()
    t:add(f.direction, tvb(0, 1))
    local fr = 1
    t:add(f.sync, tvb(fr, 2))
    local ftype = tvb(fr + 2, 1):uint()
    t:add(f.type, tvb(fr + 2, 1))
    local d = tvb(fr + 3, 2):uint()
    t:add(f.length, tvb(fr + 3, 2))
    local name = frame_types[ftype] or string.format("Unknown 0x%02x", ftype)
    pinfo.cols.info = string.format("%s %s, %d data octets", direction == 0 and "->" or "<-", name, d)
    if tvb:len() < fr + 6 + d then
        t:add_expert_info(PI_MALFORMED, PI_ERROR, "frame shorter than its length says")
        return tvb:len()
    end
    if d > 0 then
        local data = t:add(f.data, tvb(fr + 5, d))
        if ftype == 0x1E then
            dissect_packet(tvb, fr + 5, d, data)
        elseif (ftype == 0xE1 or ftype == 0xA5) and d >= 2 then
            data:add(f.status, tvb(fr + 5, 2))
        end
    end
    local sum = 0
    for i = fr + 2, fr + 4 + d do
        sum = (sum + tvb(i, 1):uint()) % 256
    end
    t:add(f.checksum, tvb(fr + 5 + d, 1))
    t:add(f.checksum_calc, sum):set_generated()
    t:add(f.checksum_status, sum == tvb(fr + 5 + d, 1):uint() and 1 or 0):set_generated()
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, scomm)
