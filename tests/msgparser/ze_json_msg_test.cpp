/*
 * Renders binary records to JSON through ZeJsonMsg and compares the text, the result flag and the
 * log lines with literals. Most renderings go through Render, which asks the factory for a
 * renderer and opens it on a database before passing the record in. Small layouts come from a
 * LayoutBuilder filled by a lambda; RenderType stores them under KEY and hands over to Render. The
 * output string starts with a marker, so a failed or filtered call shows up as text left alone.
 * The last tests run ZeJsonMsg without a parser and merge several texts of one key into an array.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "msg_db_fixture.h"
#include "msgparser/ze_json_msg.h"
#include "msgparser/ze_msg_parser.h"

using namespace MsgDbFixture;
using KivPlatform::LogCapture;

namespace {
using F = LayoutBuilder::Field;

// With ok given, the result goes to the caller and a failure is allowed; without it, a failed
// rendering fails the test here. The checks are EXPECT and not ASSERT because ASSERT needs a
// function returning void, so execution goes on even after a failed Open.
std::string Render(const std::string &dbPath, unsigned long key, const std::vector<unsigned char> &record,
                   bool *ok = nullptr)
{
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    EXPECT_TRUE(renderer->Open(dbPath));
    // Callers look for this marker: it must come back unchanged when rendering fails or when the
    // record is filtered out.
    std::string text = "untouched";
    bool result = renderer->GetJsonContent(key, record.data(), static_cast<unsigned int>(record.size()), text);
    if (ok != nullptr) {
        *ok = result;
    } else {
        EXPECT_TRUE(result);
    }
    return text;
}

// A database holding one record type (tree 24, root node 100 "R") built by the caller.
struct OneTypeDb {
    explicit OneTypeDb(const std::string &name) : db(name) { db.AddNode(100, std::string("R"), -1); }
    void Finish(const LayoutBuilder &b, unsigned long key = 0x5) { db.AddTree(24, 100, key, false, b.Records()); }
    TestDb db;
};
} // namespace

TEST(ZeJsonMsgWorkedExample, RendersExactlyToItsLine)
{
    TestDb db("worked");
    FillExampleDb(db);
    EXPECT_EQ(Render(db.Path(), WorkedExampleKey(), WorkedExampleRecord()), WORKED_EXAMPLE_JSON);
}

TEST(ZeJsonMsgWorkedExample, LongerBufferRendersTheSameAndShorterFails)
{
    TestDb db("worked_len");
    FillExampleDb(db);
    std::vector<unsigned char> longer = WorkedExampleRecord();
    // The layout describes 59 bytes, so this 60th is ignored: the structure size is a minimum, not
    // an exact length.
    longer.push_back(0xEE);
    EXPECT_EQ(Render(db.Path(), WorkedExampleKey(), longer), WORKED_EXAMPLE_JSON);

    std::vector<unsigned char> shorter = WorkedExampleRecord();
    // 58 bytes are one too few, and the call must fail without having touched the text.
    shorter.pop_back();
    LogCapture capture;
    bool ok = true;
    EXPECT_EQ(Render(db.Path(), WorkedExampleKey(), shorter, &ok), "untouched");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, bufferLen is smaller than struSize, struSize: 59, "
                                 "bufferLen: 58, msgKey: 0x10100000001", LOG_ERROR))
        << capture.Dump();
}

TEST(ZeJsonMsgCatalogue, RendersRadioStatsAndBitsUnion)
{
    TestDb db("catalogue");
    FillExampleDb(db);
    // Integers are little-endian. The text of cell starts at byte 7 and ends at the first zero,
    // byte 10, although nbrNum only follows at byte 13.
    std::vector<unsigned char> radio(32, 0);
    radio[0] = 0x10;                       // rssiCount 16
    radio[4] = 0xFE;                       // rsrp -2
    radio[5] = 0xFF;
    radio[6] = 3;                          // band
    radio[7] = 'c';
    radio[8] = '"';
    radio[9] = 0x01;
    // The count of 2 limits nbr to the elements at bytes 14 and 18, each 4 bytes long. The third,
    // at 22, holds data to prove that it is left out.
    radio[13] = 2;                         // nbrNum
    radio[14] = 0x34;                      // nbr[0].pci 0x1234
    radio[15] = 0x12;
    // 0xF6 is 246 as an unsigned byte; read as signed it is 246 - 256 = -10.
    radio[16] = 0xF6;                      // nbr[0].rsrq -10
    radio[18] = 5;                         // nbr[1].pci
    radio[22] = 9;                         // nbr[2].pci, beyond the count
    radio[26] = 0x01;                      // info.earfcn 1
    EXPECT_EQ(Render(db.Path(), RadioStatsKey(), radio),
              "{\"RADIO_STATS\":{\"rssiCount\":16,\"rsrp\":-2,\"band\":3,\"cell\":\"c\\\"\\u0001\",\"nbrNum\":2,"
              "\"nbr\":[{\"pci\":4660,\"rsrq\":-10,\"pad\":0},{\"pci\":5,\"rsrq\":0,\"pad\":0}],"
              "\"CELL_INFO\":{\"earfcn\":1}}}");

    std::vector<unsigned char> bits(18, 0);
    // The byte is 0xFD. Its low three bits 101 give 5 and its upper five bits 11111 give 31, so
    // bit-fields are counted from the least significant bit.
    bits[0] = 0x05 | (0x1F << 3);          // lo 5, mid 31
    bits[1] = 0x80;                        // hi -128
    // Both members of u read the same four bytes: word as 0x04030201 = 67305985, and bytes as 1,
    // 2, 3, 4.
    bits[2] = 0x01;                        // u.word 0x04030201
    bits[3] = 0x02;
    bits[4] = 0x03;
    bits[5] = 0x04;
    for (int i = 0; i < 6; ++i) {
        // The grid elements are 16 bits wide. Only their low bytes at 6, 8 and so on up to 16 are
        // set; the high bytes stay zero.
        bits[6 + 2 * i] = static_cast<unsigned char>(i + 1);
    }
    EXPECT_EQ(Render(db.Path(), BitsUnionKey(), bits),
              "{\"BITS_REC\":{\"lo\":5,\"mid\":31,\"hi\":-128,\"u\":{\"word\":67305985,\"bytes\":[1,2,3,4]},"
              "\"grid\":[1,2,3,4,5,6]}}");
}

namespace {
// The expected log texts that end in msgKey: 0x5 depend on this value.
constexpr unsigned long KEY = 0x5;

// make fills an empty builder, record holds the raw bytes read through that layout, and json is
// the complete text expected.
struct Case {
    std::string name;
    std::function<void(LayoutBuilder &)> make;
    std::vector<unsigned char> record;
    std::string json;
    // Maps a node id to the name to store for it, where nullopt means no name at all. Ids that are
    // left out get a name made from the number, so 101 prints as f101.
    std::map<unsigned int, std::optional<std::string>> names = {};
};

// Stores the layout under KEY and renders one record from it. The result always goes to ok, so the
// caller has to check it; Render reports nothing by itself here.
std::string RenderType(const LayoutBuilder &b, const std::vector<unsigned char> &record, bool *ok,
                       const std::map<unsigned int, std::optional<std::string>> &names = {})
{
    TestDb db("render");
    AddRecordType(db, b.Records(), KEY, false, names);
    return Render(db.Path(), KEY, record, ok);
}
} // namespace

TEST(ZeJsonMsgRender, MembersArraysAndCounts)
{
    // In a Field, the third and fourth numbers are the offset and the width in bits, and a fifth
    // number of 1 marks an array whose dimensions follow. Type 1 reads signed and type 2 unsigned.
    Case cases[] = {
        {"count 0 gives [] and the next member its comma",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 48});
             unsigned int n = b.Add(r, F{101, 2, 0, 8});
             // SetCtrl makes n the element count of f102. With n = 0 its three bytes are skipped,
             // yet f103 is still read at bit 32, which is byte 4: offsets are fixed and do not
             // move with the count.
             b.SetCtrl(b.Add(r, F{102, 2, 8, 24, 1, {3}}), n);
             b.Add(r, F{103, 2, 32, 16});
         },
         {0, 7, 7, 7, 9, 0}, "{\"R\":{\"f101\":0,\"f102\":[],\"f103\":9}}"},
        {"count above the capacity renders every element",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 32});
             unsigned int n = b.Add(r, F{101, 2, 0, 8});
             // The count of 200 is capped at the dimension 3. Following it further would read past
             // the end of the 4-byte record.
             b.SetCtrl(b.Add(r, F{102, 2, 8, 24, 1, {3}}), n);
         },
         {200, 1, 2, 3}, "{\"R\":{\"f101\":200,\"f102\":[1,2,3]}}"},
        {"negative signed count renders element 0 only",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 32});
             // 0xFF in a signed type is -1. Such a count is taken neither as 0 nor as a huge
             // number: exactly one element is printed.
             unsigned int n = b.Add(r, F{101, 1, 0, 8});
             b.SetCtrl(b.Add(r, F{102, 2, 8, 24, 1, {3}}), n);
         },
         {0xFF, 1, 2, 3}, "{\"R\":{\"f101\":-1,\"f102\":[1]}}"},
        {"unsigned bit-field count of 5 is 5",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 56});
             // Kind 2 is the storage unit around the bit-fields of kind 3. It prints no key of its
             // own, so f101 appears directly under R.
             unsigned int unit = b.Add(r, F{0, 2, 0, 8, 2});
             // The low bits of 0x05 are 101. Unsigned they are 5; sign extension from three bits
             // would give -3, and a negative count would leave one element instead of five.
             unsigned int n = b.Add(unit, F{101, 2, 0, 3, 3});
             b.SetCtrl(b.Add(r, F{102, 2, 8, 48, 1, {6}}), n);
         },
         {0x05, 1, 2, 3, 4, 5, 6}, "{\"R\":{\"f101\":5,\"f102\":[1,2,3,4,5]}}"},
        {"unsigned 8-byte count with the top bit set is huge, not negative",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 88});
             // Only the top byte is set, to 0x80, which makes 2 to the power of 63. As a signed
             // value it would be negative and cut the array to one element; as unsigned it is
             // capped at 3.
             unsigned int n = b.Add(r, F{101, 8, 0, 64});
             b.SetCtrl(b.Add(r, F{102, 2, 64, 24, 1, {3}}), n);
         },
         {0, 0, 0, 0, 0, 0, 0, 0x80, 1, 2, 3}, "{\"R\":{\"f101\":9223372036854775808,\"f102\":[1,2,3]}}"},
        {"structure array elements carry no keys",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 32});
             unsigned int a = b.Add(r, F{101, 25, 0, 32, 1, {2}});
             // The child with index 0 describes one element of 16 bits. The second element is the
             // same template moved on by that width, so it reads 3 and 4 from bytes 2 and 3.
             unsigned int e = b.Add(a, F{101, 25, 0, 16, 0, {}, 0});
             b.Add(e, F{102, 2, 0, 8});
             b.Add(e, F{103, 1, 8, 8});
         },
         {1, 0xFE, 3, 4}, "{\"R\":{\"f101\":[{\"f102\":1,\"f103\":-2},{\"f102\":3,\"f103\":4}]}}"},
        {"copied elements keep their own control fields",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 48});
             unsigned int a = b.Add(r, F{101, 25, 0, 48, 1, {2}});
             unsigned int e = b.Add(a, F{101, 25, 0, 24, 0, {}, 0});
             unsigned int n = b.Add(e, F{102, 2, 0, 8});
             // Each copy must use the count inside its own element. The second element finds 1 at
             // byte 3 and prints only 7; with the first element's count of 2 it would print 7 and
             // 8.
             b.SetCtrl(b.Add(e, F{103, 2, 8, 16, 1, {2}}), n);
         },
         {2, 5, 6, 1, 7, 8}, "{\"R\":{\"f101\":[{\"f102\":2,\"f103\":[5,6]},{\"f102\":1,\"f103\":[7]}]}}"},
        {"filter 1 structures take their type name unless aliased",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 16});
             // The number after the index is the filter. With 1 the key comes from the structure's
             // type, so f101 gives way to T25.
             unsigned int s = b.Add(r, F{101, 25, 0, 8, 0, {}, NONE, 1});
             b.Add(s, F{102, 2, 0, 8});
             // The last 1 marks an alias, which brings the member name back: f103, although the
             // type is 25 here too.
             unsigned int t = b.Add(r, F{103, 25, 8, 8, 0, {}, NONE, 1, 1});
             b.Add(t, F{104, 2, 8, 8});
         },
         {1, 2}, "{\"R\":{\"T25\":{\"f102\":1},\"f103\":{\"f104\":2}}}"},
        {"boolean and pointer read as unsigned numbers",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 40});
             b.Add(r, F{101, 9, 0, 8});
             // Four bytes of 0xFF give 4294967295; a signed read would give -1.
             b.Add(r, F{102, 13, 8, 32});
         },
         {1, 0xFF, 0xFF, 0xFF, 0xFF}, "{\"R\":{\"f101\":1,\"f102\":4294967295}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LayoutBuilder b;
        c.make(b);
        bool ok = false;
        EXPECT_EQ(RenderType(b, c.record, &ok, c.names), c.json);
        EXPECT_TRUE(ok);
    }
}

TEST(ZeJsonMsgRender, ContainersWithEveryMemberFilteredOutStayWellFormed)
{
    // Filter 0 drops a node with everything below it, which can leave a container empty. Brackets
    // must still pair up, and commas must follow the members that are written, not those in the
    // layout.
    Case cases[] = {
        {"structure whose members are all filtered",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 16});
             unsigned int s = b.Add(r, F{101, 25, 0, 8, 0, {}, NONE, 2});
             b.Add(s, F{102, 2, 0, 8, 0, {}, NONE, 0});
             b.Add(r, F{103, 2, 8, 8});
         },
         {1, 2}, "{\"R\":{\"f101\":{},\"f103\":2}}"},
        {"root whose members are all filtered",
         [](LayoutBuilder &b) {
             // The root keeps its key R when its only member goes. A root that has filter 0 itself
             // produces no text at all.
             unsigned int r = b.Add(NONE, F{100, 24, 0, 8, 0, {}, NONE, 1});
             b.Add(r, F{101, 2, 0, 8, 0, {}, NONE, 0});
         },
         {1}, "{\"R\":{}}"},
        {"array whose element template is filtered",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 24});
             unsigned int a = b.Add(r, F{101, 25, 0, 16, 1, {2}, NONE, 2});
             // Filtering the template removes both elements, so the array is empty and does not
             // hold two empty objects.
             unsigned int e = b.Add(a, F{101, 25, 0, 8, 0, {}, 0, 0});
             b.Add(e, F{102, 2, 0, 8});
             b.Add(r, F{103, 2, 16, 8});
         },
         {1, 2, 3}, "{\"R\":{\"f101\":[],\"f103\":3}}"},
        {"filtered template under a count of 0",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 24});
             unsigned int n = b.Add(r, F{104, 2, 0, 8});
             unsigned int a = b.Add(r, F{101, 25, 8, 16, 1, {2}, NONE, 2});
             // Two reasons for an empty array meet here, the count of 0 and the filtered template;
             // together they must still give a single pair of brackets.
             b.SetCtrl(a, n);
             unsigned int e = b.Add(a, F{101, 25, 8, 8, 0, {}, 0, 0});
             b.Add(e, F{102, 2, 8, 8});
         },
         {0, 2, 3}, "{\"R\":{\"f104\":0,\"f101\":[]}}"},
        {"array element whose members are all filtered",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 16});
             unsigned int a = b.Add(r, F{101, 25, 0, 16, 1, {2}, NONE, 2});
             // The template itself stays and only its member goes, so each of the two elements
             // prints as an empty object with a comma between them.
             unsigned int e = b.Add(a, F{101, 25, 0, 8, 0, {}, 0, 2});
             b.Add(e, F{102, 2, 0, 8, 0, {}, NONE, 0});
         },
         {1, 2}, "{\"R\":{\"f101\":[{},{}]}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LayoutBuilder b;
        c.make(b);
        bool ok = false;
        EXPECT_EQ(RenderType(b, c.record, &ok), c.json);
        EXPECT_TRUE(ok);
    }
}

TEST(ZeJsonMsgRender, FailuresLeaveTheTextAndLogTheirCause)
{
    // Where messages has two entries, the first comes from the place of the failure and the second
    // from a caller that passes it on. Both must be logged as errors.
    struct Failure {
        std::string name;
        std::function<void(LayoutBuilder &)> make;
        std::vector<unsigned char> record;
        std::vector<std::string> messages;
        std::map<unsigned int, std::optional<std::string>> names = {};
    } cases[] = {
        {"nameless array",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 16}), F{101, 2, 0, 16, 1, {2}}); },
         {1, 2},
         {"ZeJsonMsg::ConvertArrayNodeToText fail, failed to GetNodePrintName",
          "ZeJsonMsg::ConvertNodeToText fail, failed to ConvertNodeToText"},
         {{101, std::nullopt}}},
        {"nameless member",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 8}), F{101, 2, 0, 8}); },
         {1},
         {"ZeJsonMsg::ConvertBaseNodeToText fail, failed to GetNodePrintName",
          "ZeJsonMsg::ConvertTreeToText fail, failed to ConvertBaseNodeToText"},
         {{101, std::string()}}},
        {"invalid node",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 8}), F{101, 2, 0, 0}); },
         {1},
         {"ZeJsonMsg::ConvertTreeToText Fail, failed to TraverseDepthFirst"}},
        {"control field outside the record",
         [](LayoutBuilder &b) {
             unsigned int r = b.Add(NONE, F{100, 24, 0, 16});
             // Bit 64 is byte 8 of a 2-byte record. The record is long enough for the root, so the
             // length check passes and the error comes from traversal, which needs the count to
             // size f102.
             unsigned int n = b.Add(r, F{101, 2, 64, 8});
             b.SetCtrl(b.Add(r, F{102, 2, 0, 16, 1, {2}}), n);
         },
         {1, 2},
         {"ZeJsonMsg::JudgeNode Fail, failed to GetValue, nodeName: f101",
          "ZeJsonMsg::ConvertTreeToText Fail, failed to TraverseDepthFirst"}},
        {"value outside the record",
         [](LayoutBuilder &b) { b.Add(b.Add(NONE, F{100, 24, 0, 8}), F{101, 6, 64, 32}); },
         {1},
         {"ZeJsonMsg::ConvertValueToText, failed to GetNodeValue, nodeName: f101, offset: 64",
          "ZeJsonMsg::ConvertTreeToText fail, failed to ConvertBaseNodeToText"}},
        {"empty structure with a record",
         [](LayoutBuilder &b) { b.Add(NONE, F{100, 24, 0, 8}); },
         {1},
         {"ZeJsonMsg::GetJsonContent, msgStruct is empty, msgKey: 0x5"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LayoutBuilder b;
        c.make(b);
        LogCapture capture;
        bool ok = true;
        // Some of these layouts fail only after rendering has begun, and even then no half-built
        // text may reach the caller.
        EXPECT_EQ(RenderType(b, c.record, &ok, c.names), "untouched");
        EXPECT_FALSE(ok);
        for (const auto &message : c.messages) {
            EXPECT_TRUE(capture.Contains(message, LOG_ERROR)) << message << "\n" << capture.Dump();
        }
    }
}

TEST(ZeJsonMsgRender, FilteredRecordsAndEmptyStructures)
{
    LayoutBuilder filtered;
    // The root has filter 0, so the whole record is dropped. This counts as success although no
    // text is written: a true result alone does not prove that the text is new.
    filtered.Add(filtered.Add(NONE, F{100, 24, 0, 8, 0, {}, NONE, 0}), F{101, 2, 0, 8});
    LogCapture capture;
    bool ok = false;
    EXPECT_EQ(RenderType(filtered, {1}, &ok), "untouched");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, the msg does not need to be uploaded, msgKey: 0x5",
                                 LOG_INFO));

    LayoutBuilder empty;
    // A root without members is valid only with an empty record. The same layout with one byte of
    // data is an error in the failure table.
    empty.Add(NONE, F{100, 24, 0, 8});
    capture.Clear();
    ok = false;
    EXPECT_EQ(RenderType(empty, {}, &ok), "{}");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent, msgStruct is empty, msgKey: 0x5", LOG_INFO));
}

TEST(ZeJsonMsgLookups, FilterAndCacheFlagOfATree)
{
    TestDb db("lookups");
    FillExampleDb(db);
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    ASSERT_TRUE(renderer->Open(db.Path()));
    unsigned int filter = 0;
    bool cache = false;
    ASSERT_TRUE(renderer->GetFilter(RadioStatsKey(), filter));
    EXPECT_EQ(filter, 0xFFu);
    ASSERT_TRUE(renderer->GetAppCache(RadioStatsKey(), cache));
    EXPECT_TRUE(cache);
    // cache is still true from the lookup before, so the false below proves that this call wrote
    // it.
    ASSERT_TRUE(renderer->GetAppCache(WorkedExampleKey(), cache));
    EXPECT_FALSE(cache);

    LogCapture capture;
    // 77 differs from the 255 read before, so an output written during the failed lookup would be
    // noticed.
    filter = 77;
    EXPECT_FALSE(renderer->GetFilter(0x999, filter));
    EXPECT_EQ(filter, 77u);
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetFilter Start, msgKey: 0x999", LOG_DEBUG));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetMsgTree Fail, failed to LoadMsgTreeByAlarmId", LOG_ERROR));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetFilter fail, failed to GetMsgTree, msgKey: 0x999", LOG_ERROR));
    EXPECT_FALSE(renderer->GetAppCache(0x999, cache));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetAppCache Start, msgKey: 0x999", LOG_INFO));
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetAppCache fail, failed to GetMsgTree, msgKey: 0x999", LOG_ERROR));
    std::string text = "untouched";
    // The null record does no harm here, as the unknown key fails first, while its tree is being
    // loaded.
    EXPECT_FALSE(renderer->GetJsonContent(0x999, nullptr, 0, text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(capture.Contains("ZeJsonMsg::GetJsonContent fail, failed to GetMsgTree or rootNode is nullptr, "
                                 "msgKey: 0x999", LOG_ERROR));
    // Every lookup leaves the renderer ready for the next one.
    EXPECT_EQ(Render(db.Path(), WorkedExampleKey(), WorkedExampleRecord()), WORKED_EXAMPLE_JSON);
}

TEST(ZeJsonMsgLookups, WithoutAParserEveryOperationFails)
{
    // With no parser to load anything, the path and the key below matter only as parts of the log
    // texts.
    ZeJsonMsg renderer(nullptr);
    LogCapture capture;
    std::string text;
    unsigned int filter = 0;
    bool cache = false;
    EXPECT_FALSE(renderer.Open("/tmp/chr_msg.db"));
    EXPECT_FALSE(renderer.GetJsonContent(0x5, nullptr, 0, text));
    EXPECT_FALSE(renderer.GetFilter(0x5, filter));
    EXPECT_FALSE(renderer.GetAppCache(0x5, cache));
    for (const char *message : {"ZeJsonMsg::Open failed, m_zeMsgParser is nullptr, dbPath: /tmp/chr_msg.db",
                                "ZeJsonMsg::GetJsonContent fail, m_zeMsgParser is nullptr, msgKey: 0x5",
                                "ZeJsonMsg::GetFilter fail, m_zeMsgParser is nullptr, msgKey: 0x5",
                                "ZeJsonMsg::GetAppCache fail, m_zeMsgParser is nullptr, msgKey: 0x5"}) {
        EXPECT_TRUE(capture.Contains(message, LOG_ERROR)) << message;
    }
}

TEST(ZeJsonMsgConcatenate, MergesTextsOfOneMessageIntoAnArray)
{
    // Each text is an object with at most one member. The value under the key becomes one array
    // element, and an empty object adds nothing.
    struct Merge {
        std::vector<std::string> texts;
        bool ok;
        std::string json;
    } cases[] = {
        {{"{\"K\":{\"x\":1}}"}, true, "{\"K\":[{\"x\":1}]}"},
        {{"{\"K\":{\"x\":1}}", "{\"K\":{\"x\":2}}"}, true, "{\"K\":[{\"x\":1},{\"x\":2}]}"},
        {{"{}", "{\"K\":{\"x\":2}}", "{}"}, true, "{\"K\":[{\"x\":2}]}"},
        {{"{}", "{}"}, false, "kept"},
        {{}, false, "kept"},
    };
    // Merging works on the texts alone, so it needs neither a parser nor an open database.
    ZeJsonMsg renderer(nullptr);
    for (const auto &c : cases) {
        LogCapture capture;
        std::string out = "kept";
        EXPECT_EQ(renderer.ConcatenateArrayJson(c.texts, out), c.ok);
        EXPECT_EQ(out, c.json);
        // No input at all and inputs that are all empty objects both fail and leave out alone;
        // only the message tells the two apart.
        if (c.texts.empty()) {
            EXPECT_TRUE(capture.Contains("ZeJsonMsg::ConcatenateArrayJson Fail, jsonTexts is empty", LOG_ERROR));
        } else if (!c.ok) {
            EXPECT_TRUE(capture.Contains("ZeJsonMsg::ConcatenateArrayJson Fail, no text holds a member", LOG_ERROR));
        }
    }
}
