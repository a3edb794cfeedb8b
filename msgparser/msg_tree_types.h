#ifndef KIV_MSGPARSER_MSG_TREE_TYPES_H
#define KIV_MSGPARSER_MSG_TREE_TYPES_H

// A type description shared by many nodes; the parser owns it, nodes and trees only point at it.
struct ValueInfo {
    const char *name;
    unsigned int basicType;
};

enum NodeType : unsigned char {
    NODE_TYPE_NORMAL = 0,
    NODE_TYPE_ARRAY = 1,
    NODE_TYPE_BITFIELD = 2,
    NODE_TYPE_BITS = 3,
};

enum ProcessStatus : unsigned int {
    PROCESS_CONTINUE = 0,
    PROCESS_SKIP_CHILDREN = 1,
    PROCESS_KEEP_DEPTH = 2,
    PROCESS_STOP = 3,
};

constexpr unsigned int FILTER_INHERIT = 0xFF;
constexpr unsigned int INVALID_ARRAY_INDEX = 0xFFFFFFFF;
constexpr unsigned int INVALID_INDEX_ID = 0xFFFFFFFF;
constexpr unsigned int BASIC_TYPE_IN_LINE_UNION = 20;
constexpr unsigned int BASIC_TYPE_IN_LINE_STRUCT = 22;
constexpr unsigned int BASIC_TYPE_STRUCT = 23;
// Type ids below this are basic type codes; tree ids start here.
constexpr unsigned int BASIC_TYPE_COUNT = 24;
// Codes up to this one have a fixed size; larger codes take the node's own size.
constexpr unsigned int BASIC_TYPE_FIXED_MAX = 18;

#endif
