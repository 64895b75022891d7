// The cell data file's JSON form: golden files, decoding rules, times.
#include "documents/cell_data_json.h"

#include <gtest/gtest.h>

#include "support/cell_data_fixture.h"

using namespace pell;
using namespace pell::testing;

// ---- file format --------------------------------------------------------

TEST(CellDataFile, GoldenFilesRoundTripByteForByte) {
  // Decoding then encoding must reproduce each fixture byte for byte. The encoder's key order,
  // spacing and number forms must therefore match these files exactly.
  for (const char* name : {"celldata_full.json", "celldata_new_document.json", "celldata_no_cells.json"}) {
    SCOPED_TRACE(name);
    const std::string bytes = pell::testing::readFixture(name);
    ASSERT_FALSE(bytes.empty());
    FileData d = decodeFileData(bytes);
    EXPECT_EQ(encodeFileData(d), bytes);
  }
}

TEST(CellDataFile, DecodesTheRecordsAsWritten) {
  FileData d = decodeFileData(pell::testing::readFixture("celldata_full.json"));
  EXPECT_EQ(d.fileName, "第一章 \"Intro\".txt");
  ASSERT_TRUE(d.roles.has_value());
  ASSERT_EQ(d.roles->size(), 2u);
  EXPECT_EQ((*d.roles)[1].speed, 1.25);
  ASSERT_EQ(d.cellCount(), 3u);
  const Cell& c0 = (*d.cells)[0];
  ASSERT_TRUE(c0.voiceParams.has_value());
  EXPECT_EQ(c0.voiceParams->speed, 1.2);
  EXPECT_EQ(c0.audioFile, "notes.txt/00001_Hello, wor.mp3");
  EXPECT_FALSE((*d.cells)[1].voiceParams.has_value());
  EXPECT_EQ((*d.cells)[1].text, "第一章：开始了新的故事\n\tline two with \"quotes\" and \\ backslash");
  EXPECT_TRUE(d.scriptCapable);
  // The fraction of a second and the zone offset in seconds are kept from the time text; 3600 is
  // +01:00.
  EXPECT_EQ(d.updatedAt.nsec, 123456789);
  EXPECT_EQ(d.updatedAt.offset, 3600);

  FileData n = decodeFileData(pell::testing::readFixture("celldata_no_cells.json"));
  EXPECT_FALSE(n.cells.has_value());
  ASSERT_TRUE(n.roles.has_value());
  EXPECT_TRUE(n.roles->empty());
  // Here cells is absent, which is distinct from an empty list, while roles is present and empty.
  EXPECT_TRUE(n.updatedAt.isZero());
}

TEST(CellDataFile, DecodingRules) {
  // Unknown keys are ignored, null leaves the empty value, missing numbers are 0.
  FileData d = decodeFileData(
      R"({"fileName":"a.txt","extra":{"x":[1,2,{"y":null}]},"mode":null,"cells":[{"id":"1","voiceParams":{"voiceKey":"k"},"text":"\u00e9\ud83d\ude00"}],"updatedAt":null})");
  EXPECT_EQ(d.fileName, "a.txt");
  EXPECT_EQ(d.mode, "");
  EXPECT_FALSE(d.roles.has_value());
  ASSERT_EQ(d.cellCount(), 1u);
  EXPECT_EQ((*d.cells)[0].text, "é😀");
  ASSERT_TRUE((*d.cells)[0].voiceParams);
  // A voiceParams object without a speed gets 0, not a default of 1.
  EXPECT_EQ((*d.cells)[0].voiceParams->speed, 0);
  EXPECT_TRUE(d.updatedAt.isZero());

  // Each input must throw. The list covers empty input, non-JSON, wrong types, text after the
  // object, an unparsable time, a top-level array, a raw control character in a string and a
  // trailing comma.
  for (const char* bad : {"", "not json", "{\"fileName\": 5}", "{\"cells\": {}}", "{\"fileName\":\"a\"} x",
                          "{\"updatedAt\":\"yesterday\"}", "[1]", "{\"a\":\"\x01\"}", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeFileData(bad), std::runtime_error);
  }
}

TEST(CellDataFile, TimesUseTheLocalOffsetAndDropTrailingZeros) {
  // This POSIX TZ rule is one hour ahead in winter and two hours ahead from the last Sunday of
  // March to the last Sunday of October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-12-12T17:14:57Z
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 123456789).format(), "2026-12-12T18:14:57.123456789+01:00");
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 120000000).format(), "2026-12-12T18:14:57.12+01:00");
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 0).format(), "2026-12-12T18:14:57+01:00");
  // Summer time.
  EXPECT_EQ(Timestamp::fromUnix(1782918000, 0).format(), "2026-07-01T17:00:00+02:00");
  EXPECT_EQ(Timestamp().format(), "0001-01-01T00:00:00Z");
  // Under UTC the zone is written as Z, not +00:00.
  ScopedTZ utc("UTC0");
  EXPECT_EQ(Timestamp::fromUnix(0, 1).format(), "1970-01-01T00:00:00.000000001Z");
  // These are rejected: an impossible date, a space instead of T, no zone, a dot with no digits,
  // and an offset without a colon.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-12 18:14:57Z", "2026-12-12T18:14:57",
                          "2026-12-12T18:14:57.Z", "2026-12-12T18:14:57+0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Timestamp::parse(bad).has_value());
  }
}
