#include <gtest/gtest.h>

#include <memory>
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

std::string Render(const std::string &dbPath, unsigned long key, const std::vector<unsigned char> &record,
                   bool *ok = nullptr)
{
    auto renderer = ZeJsonMsgFactory::GetInstance().CreateZeJsonMsg();
    EXPECT_TRUE(renderer->Open(dbPath));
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
    longer.push_back(0xEE);
    EXPECT_EQ(Render(db.Path(), WorkedExampleKey(), longer), WORKED_EXAMPLE_JSON);

    std::vector<unsigned char> shorter = WorkedExampleRecord();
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
    std::vector<unsigned char> radio(32, 0);
    radio[0] = 0x10;                       // rssiCount 16
    radio[4] = 0xFE;                       // rsrp -2
    radio[5] = 0xFF;
    radio[6] = 3;                          // band
    radio[7] = 'c';
    radio[8] = '"';
    radio[9] = 0x01;
    radio[13] = 2;                         // nbrNum
    radio[14] = 0x34;                      // nbr[0].pci 0x1234
    radio[15] = 0x12;
    radio[16] = 0xF6;                      // nbr[0].rsrq -10
    radio[18] = 5;                         // nbr[1].pci
    radio[22] = 9;                         // nbr[2].pci, beyond the count
    radio[26] = 0x01;                      // info.earfcn 1
    EXPECT_EQ(Render(db.Path(), RadioStatsKey(), radio),
              "{\"RADIO_STATS\":{\"rssiCount\":16,\"rsrp\":-2,\"band\":3,\"cell\":\"c\\\"\\u0001\",\"nbrNum\":2,"
              "\"nbr\":[{\"pci\":4660,\"rsrq\":-10,\"pad\":0},{\"pci\":5,\"rsrq\":0,\"pad\":0}],"
              "\"CELL_INFO\":{\"earfcn\":1}}}");

    std::vector<unsigned char> bits(18, 0);
    bits[0] = 0x05 | (0x1F << 3);          // lo 5, mid 31
    bits[1] = 0x80;                        // hi -128
    bits[2] = 0x01;                        // u.word 0x04030201
    bits[3] = 0x02;
    bits[4] = 0x03;
    bits[5] = 0x04;
    for (int i = 0; i < 6; ++i) {
        bits[6 + 2 * i] = static_cast<unsigned char>(i + 1);
    }
    EXPECT_EQ(Render(db.Path(), BitsUnionKey(), bits),
              "{\"BITS_REC\":{\"lo\":5,\"mid\":31,\"hi\":-128,\"u\":{\"word\":67305985,\"bytes\":[1,2,3,4]},"
              "\"grid\":[1,2,3,4,5,6]}}");
}
