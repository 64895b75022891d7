// The model install records in the catalogue database.
#include "models/model_records.h"

#include <sqlite3.h>

#include "support/catalogue_fixture.h"

namespace pell {
namespace {

using testing::CatalogueTest;
using testing::Rows;
using testing::sqlRows;

TEST_F(CatalogueTest, ModelRecords) {
  EXPECT_EQ(getModelDownloadPath("none"), "");

  ASSERT_NO_THROW(saveModelDownloadMirror("kokoro-82M", "huggingface"));
  EXPECT_EQ(sql("SELECT download_path, download_mirror, is_applied FROM model_paths WHERE model_id = 'kokoro-82M'"),
            (Rows{{"NULL", "huggingface", "0"}}));
  EXPECT_EQ(getModelDownloadPath("kokoro-82M"), "");  // NULL reads as none recorded
  EXPECT_EQ(getModelDownloadMirror("kokoro-82M"), "huggingface");

  ASSERT_NO_THROW(saveModelDownloadPath("kokoro-82M", "/m"));
  EXPECT_EQ(getModelDownloadPath("kokoro-82M"), "/m");
  ASSERT_NO_THROW(clearModelDownloadInfo("kokoro-82M"));
  EXPECT_EQ(getModelDownloadPath("kokoro-82M"), "");

  EXPECT_FALSE(getAppliedModelPath());
  ASSERT_NO_THROW(saveModelAppliedPath("never-downloaded", "/n", "lite", ""));
  ASSERT_NO_THROW(clearAppliedModels());
  ASSERT_NO_THROW(saveModelAppliedPath("qwen3-tts-1.7b", "/q", "hq", "/custom"));
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", "/k", "standard", ""));
  sqlRows(dbFile(), "UPDATE model_paths SET custom_models_dir = NULL WHERE model_id = 'kokoro-82M'");
  EXPECT_EQ(json(getAppliedModelPaths()).dump(),
            R"([{"modelId":"kokoro-82M","appliedPath":"/k","activeTier":"standard","customModelsDir":""},)"
            R"({"modelId":"qwen3-tts-1.7b","appliedPath":"/q","activeTier":"hq","customModelsDir":"/custom"}])");
  EXPECT_EQ(getAppliedModelPath().value().modelId, "kokoro-82M");
  ASSERT_NO_THROW(clearAppliedModel("kokoro-82M"));
  EXPECT_EQ(getAppliedModelPath().value().modelId, "qwen3-tts-1.7b");
  EXPECT_EQ(sql("SELECT download_path FROM model_paths WHERE model_id = 'kokoro-82M'"), (Rows{{"NULL"}}));

  // Statements of other subsystems run on the same locked handle.
  std::string value;
  ASSERT_NO_THROW(withDB([&](sqlite3* h) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT count(*) FROM model_paths", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }));
  EXPECT_EQ(value, "3");
}

}  // namespace
}  // namespace pell
