/* The file format of chr_msg.db as the service reads it: tables and the 60-byte serial node records. */
#ifndef KIV_DBGEN_SERIAL_FORMAT_H
#define KIV_DBGEN_SERIAL_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

namespace KivDbGen {

constexpr uint32_t SERIAL_NONE = 0xFFFFFFFF;
constexpr uint32_t SERIAL_RECORD_BYTES = 60;

enum SerialNodeType : uint32_t {
    SERIAL_NODE_NORMAL = 0,
    SERIAL_NODE_ARRAY = 1,
    SERIAL_NODE_BITFIELD = 2,
    SERIAL_NODE_BITS = 3,
};

struct SerialNode {
    uint32_t parent = SERIAL_NONE;
    uint32_t firstChild = SERIAL_NONE;
    uint32_t next = SERIAL_NONE;
    uint32_t ctrl = SERIAL_NONE;
    uint32_t bitOffset = 0;
    uint32_t bitSize = 0;
    uint32_t nodeType = SERIAL_NODE_NORMAL;
    uint32_t arrayIndex = SERIAL_NONE;
    uint32_t nodeId = 0;
    uint32_t typeId = 0;
    uint32_t filter = 0xFF;
    uint32_t alias = 0;
    uint32_t dims[3] = {0, 0, 0};
};

// Little-endian records, record 0 first.
std::vector<uint8_t> EncodeSerial(const std::vector<SerialNode> &nodes);
// A remainder shorter than one record is ignored, as the service does.
std::vector<SerialNode> DecodeSerial(const uint8_t *data, size_t length);

// Blob of t_msg_tree: 4-byte little-endian uncompressed length, then one zstd frame.
std::vector<uint8_t> CompressSerial(const std::vector<uint8_t> &serial);
// Throws SchemaError when the blob is not of that form.
std::vector<uint8_t> DecompressSerial(const uint8_t *blob, size_t length, const std::string &where);

constexpr const char *TREE_TABLE_SQL =
    "CREATE TABLE t_msg_tree (id INTEGER PRIMARY KEY, node_id INTEGER NOT NULL, alarm_id INTEGER UNIQUE, "
    "cache_flag INTEGER NOT NULL DEFAULT 0, tree_serial BLOB);";
constexpr const char *NODE_TABLE_SQL =
    "CREATE TABLE t_msg_node (id INTEGER PRIMARY KEY, name TEXT, type_node_id INTEGER NOT NULL DEFAULT -1, "
    "type_name_id INTEGER NOT NULL DEFAULT -1);";

} // namespace KivDbGen

#endif
