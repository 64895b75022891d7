// Model catalogue queries against the embedded manifest and a real catalogue database.
#include "models/catalog.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/bindings.h"
#include "support/catalogue_fixture.h"

namespace pell {
namespace {

// Adds nothing to the shared catalogue fixture, so each test here runs against the database and
// embedded manifest that fixture prepares.
class ModelCatalogTest : public testing::CatalogueTest {};

// Nothing has been saved yet, so there are no stored configs, the config is the default with empty
// ids and the huggingface mirror, and there is no active path.
TEST_F(ModelCatalogTest, ActiveModelFollowsModelIdOrder) {
  EXPECT_EQ(getModelConfigs(), nullptr);
  EXPECT_EQ(toJson(getModelConfig()), json({{"activeModelId", ""}, {"activeTier", ""}, {"mirror", "huggingface"}}));
  EXPECT_EQ(getActiveModelPath(), "");

  ASSERT_NO_THROW(saveModelAppliedPath("qwen3-tts-1.7b", "/m/q", "standard", ""));
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", "/m/k", "standard", ""));
  // Two saves in a row make the later one, kokoro-82M, the active model, and its path becomes the
  // active path.
  ModelConfig c = getModelConfig();
  EXPECT_EQ(c.activeModelId, "kokoro-82M");
  EXPECT_EQ(getActiveModelPath(), "/m/k");
  EXPECT_EQ(getActiveVariantPath("custom"), "");  // Kokoro has no custom variant
  // Both saved models are listed. qwen3-tts-1.7b is at index 1 although it was saved first,
  // because kokoro-82M comes before it by id.
  json all = getModelConfigs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["activeModelId"], "qwen3-tts-1.7b");
}

// An unknown variant of a known model throws with the variant named in the message, and an unknown
// model throws too. A known variant's path contains the model id joined to the variant.
TEST_F(ModelCatalogTest, PathsLanguagesAndSpeakers) {
  App app;
  try {
    getModelPath("qwen3-tts-0.6b", "design");
    ADD_FAILURE();
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "unknown variant: design");
  }
  EXPECT_THROW(getModelPath("nope", "base"), OpError);
  EXPECT_NE(getModelPath("qwen3-tts-0.6b", "custom").find("qwen3-tts-0.6b-custom"), std::string::npos);
  EXPECT_TRUE(getModelLanguages("nope").empty());
  EXPECT_FALSE(getModelLanguages("qwen3-tts-0.6b").empty());

  EXPECT_TRUE(getModelSpeakers(app, "kokoro-82M").empty());
  auto first = getModelSpeakers(app, "qwen3-tts-0.6b");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].hasPreview);
  EXPECT_FALSE(first[0].previewExists);  // no pack installed here
  // A second lookup must give the same first speaker as the first one did, preview flags included.
  auto second = getModelSpeakers(app, "qwen3-tts-0.6b");
  EXPECT_EQ(speakerToJson(first[0]), speakerToJson(second[0]));
  // The shared manifest never receives preview fields.
  EXPECT_TRUE(loadManifest().models.at("qwen3-tts-0.6b").speakers[0].previewUrl.empty());
}

}  // namespace
}  // namespace pell
