// Voice design through the real vocald program: request checks, the streamed
// candidates of the Ostrel engine on the generated test models, and the
// candidate endpoints.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.h"
#include "ostrel_engine.h"
#include "test_models.h"
#include "voice_design.h"

using namespace vocald::test;

namespace {

std::map<std::string, std::string> authHeaders() {
  return {{"Content-Type", "application/json"}, {"X-TTS-Auth", kToken}};
}

// Splits the body on newlines and parses each line as its own JSON value. A trailing newline adds
// no empty line, because getline stops at end of input. A line that is not JSON makes json::parse
// throw, which fails the test.
std::vector<json> ndjson(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

// Builds the value given to TTS_ENGINES. Bin is empty, the library comes from the build directory,
// and the codec and f32 language model come from the generated test models.
json ostrelEngines() {
  const std::string models = ot_test::models_dir();
  return json{{"ostrel",
               {{"bin", ""},
                {"codec", models + "/codec.gguf"},
                {"lib", ot_test::binary_dir() + "/bin/libostrel.so"},
                {"model", models + "/lm-f32.gguf"},
                {"modelName", "ostrel"}}}};
}

}  // namespace

// Each case posts its body to its target and checks both the status and the exact body text.
// Malformed requests get 400. Well-formed requests for engines that are not running get 503 with a
// plain reason.
TEST(VoiceDesign, RefusesBadRequestsBeforeAnyStream) {
  Vocald v;  // Qwen3 and Kokoro configured, neither runs here; no Ostrel
  ASSERT_TRUE(v.waitReady());
  json good = {{"engine", "ostrel"}, {"text", "Hello there."}, {"instruct", "female"}, {"language", "en"}, {"seed", 5},
               {"count", 3}};
  // Returns the good request serialized, with the key either replaced by value or removed when
  // value is the discarded marker.
  auto with = [&](const char* key, json value) {
    json j = good;
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j.dump();
  };
  // A discarded JSON value serves only as the marker that tells with to erase the key; it is never
  // serialized.
  const json drop = json::value_t::discarded;
  struct Case {
    const char* what;
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {"not JSON", "/tts/design", "{", 400, "request body must be a JSON object"},
      {"no engine", "/tts/design", with("engine", drop), 400, "engine must be \"qwen3\" or \"ostrel\""},
      {"other engine", "/tts/design", with("engine", "kokoro"), 400, "engine must be \"qwen3\" or \"ostrel\""},
      {"blank text", "/tts/design", with("text", " \n"), 400, "text is required"},
      {"long text", "/tts/design", with("text", std::string(2001, 'a')), 400, "text is too long"},
      {"instruct not text", "/tts/design", with("instruct", 3), 400, "instruct must be a string"},
      {"count 0", "/tts/design", with("count", 0), 400, "count must be 1, 2 or 3"},
      {"count 4", "/tts/design", with("count", 4), 400, "count must be 1, 2 or 3"},
      {"negative seed", "/tts/design", with("seed", -1), 400, "seed must be an integer from 0 to 2147483647"},
      {"seed too big", "/tts/design", with("seed", 2147483648LL), 400, "seed must be an integer from 0 to 2147483647"},
      {"speaker not text", "/tts/custom", with("speaker", json::array()), 400, "speaker must be a string"},
      // Accepted requests for engines that do not run here get the plain reason.
      {"ostrel not loaded", "/tts/design", good.dump(), 503, "Ostrel engine is not available on this system"},
      {"qwen3 design", "/tts/design", with("engine", "qwen3"), 503, "Qwen3 engine is not available on this system"},
      {"fine-tuning", "/tts/custom", with("speaker", "Vivian"), 503, "Qwen3 engine is not available on this system"},
  };
  // Uses the same authHeaders for every case, so each refusal comes from the body and target, not
  // from authentication.
  for (auto& c : cases) {
    auto r = v.request(http::verb::post, c.target, c.body, authHeaders());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.message) << c.what;
  }
}

// No candidate exists here. Well-formed ids that are unknown give 404 for their files and 200 for
// DELETE. A wrong verb for a path gives 405. Malformed ids give 400: an encoded slash, a hyphen,
// 65 characters, or an empty id.
TEST(VoiceDesign, CandidateEndpointsCheckIdAndMethod) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  struct Case {
    http::verb method;
    std::string target;
    int status;
  } cases[] = {
      {http::verb::get, "/tmp/0123abcd/wav", 404},
      {http::verb::get, "/tmp/0123abcd/qvz?voice_key=ostrel:design_0123abcd&lang=en&voice_type=design", 404},
      {http::verb::get, "/tmp/0123abcd/other", 404},
      {http::verb::delete_, "/tmp/0123abcd", 200},  // an unknown id is already gone
      {http::verb::get, "/tmp/0123abcd", 405},
      {http::verb::delete_, "/tmp/0123abcd/wav", 405},
      {http::verb::get, "/tmp/..%2F/wav", 400},
      {http::verb::get, "/tmp/a-b/wav", 400},
      {http::verb::delete_, "/tmp/" + std::string(65, 'a'), 400},
      {http::verb::delete_, "/tmp/", 400},
  };
  // Sends no auth headers, so these statuses hold for a request without the token.
  for (auto& c : cases) EXPECT_EQ(v.request(c.method, c.target).status, c.status) << c.target;
}

TEST(VoiceDesign, StreamsOstrelCandidatesAndServesThem) {
  // Replaces the engine set with only the Ostrel engine on the test models, and allows up to 60
  // seconds for loading.
  Vocald v(Vocald::Env{{"TTS_ENGINES", ostrelEngines().dump()}});
  ASSERT_TRUE(v.waitReady(std::chrono::seconds(60)));

  json body = {{"engine", "ostrel"}, {"text", "Hi."}, {"instruct", "female, elderly, british accent"},
               {"language", "en"},   {"seed", 11},    {"count", 2}};
  auto r = v.request(http::verb::post, "/tts/design", body.dump(), authHeaders());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["Content-Type"], "application/x-ndjson");
  EXPECT_EQ(r.headers["Transfer-Encoding"], "chunked");
  auto lines = ndjson(r.body);
  // Per candidate: rising progress, then the candidate line.
  std::vector<json> made;
  // index is the candidate the next line must belong to, and pct is that candidate's last
  // progress. Resetting pct to -1 after each candidate lets its first progress be any value of 0
  // or more.
  int index = 0, pct = -1;
  for (auto& l : lines) {
    // Only candidate lines carry tmp_id; every other line is treated as a progress line.
    if (l.contains("tmp_id")) {
      EXPECT_EQ(l["index"], index) << l.dump();
      EXPECT_GT(l["duration"].get<double>(), 0.0);
      made.push_back(l);
      ++index;
      pct = -1;
      continue;
    }
    // Uses ASSERT so that a progress line for the wrong candidate stops the loop instead of
    // cascading failures.
    ASSERT_EQ(l["index"], index) << l.dump();
    EXPECT_GT(l["progress"].get<int>(), pct);
    EXPECT_LT(l["progress"].get<int>(), 100);
    pct = l["progress"];
  }
  // A count of 2 must yield exactly two candidates, each with its own id.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0]["tmp_id"], made[1]["tmp_id"]);

  const std::string id = made[0]["tmp_id"];
  auto wav = v.request(http::verb::get, "/tmp/" + id + "/wav");
  ASSERT_EQ(wav.status, 200);
  EXPECT_EQ(wav.headers["Content-Type"], "audio/wav");
  vocald::OstrelVoice heard;
  std::string err;
  ASSERT_TRUE(vocald::parseOstrelVoice(wav.body, heard, err)) << err;
  // Converts the parsed sample count to seconds at 24000 per second. For example, 36000 samples
  // give 1.5, which must lie within 0.01 of the streamed duration.
  EXPECT_NEAR(heard.audio.size() / 24000.0, made[0]["duration"].get<double>(), 0.01);

  // The voice file the desktop program keeps: a voice record of the model's
  // eight code rows, with the speech text as its transcript.
  auto qvz =
      v.request(http::verb::get, "/tmp/" + id + "/qvz?voice_key=ostrel:design_" + id + "&lang=en&voice_type=design");
  ASSERT_EQ(qvz.status, 200) << qvz.body;
  vocald::OstrelVoice voice;
  ASSERT_TRUE(vocald::parseOstrelVoice(qvz.body, voice, err)) << err;
  EXPECT_EQ(voice.K, 8);
  EXPECT_GT(voice.T, 0);
  EXPECT_EQ(voice.refText, "Hi.");
  // The same bytes come back when the query parameters are left off.
  EXPECT_EQ(v.request(http::verb::get, "/tmp/" + id + "/qvz").body, qvz.body);

  // Deleting the first candidate makes its wav 404, while the second candidate stays servable.
  EXPECT_EQ(v.request(http::verb::delete_, "/tmp/" + id).status, 200);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/" + id + "/wav").status, 404);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/" + made[1]["tmp_id"].get<std::string>() + "/wav").status, 200);

  // An instruction outside the engine's vocabulary ends the stream with the reason.
  body["instruct"] = "purple dragon";
  // Even a failing design still answers 200, because the failure arrives inside the stream as a
  // single line with index 0 and the error text.
  r = v.request(http::verb::post, "/tts/design", body.dump(), authHeaders());
  ASSERT_EQ(r.status, 200);
  lines = ndjson(r.body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], json({{"index", 0},
                            {"error",
                             "ot_synthesize : instruct 'purple dragon' could not be resolved against the "
                             "voice-design vocabulary"}}));
}

TEST(VoiceDesign, LanguageAndWavHelpers) {
  struct {
    const char* in;
    const char* out;
  } langs[] = {{"en", "en"}, {"zh-Hant", "zh"}, {"pt_BR", "pt"}, {"", ""}, {"ZH-tw", "zh"}};
  // Keeps only the primary subtag in lower case, whether it is split by '-' or '_'. For example,
  // "ZH-tw" gives "zh", "pt_BR" gives "pt", and "" stays "".
  for (auto& c : langs) EXPECT_EQ(vocald::designLanguage(c.in), c.out) << c.in;

  // Clipped, rounded 16-bit samples behind a 44-byte header.
  std::string w = vocald::wav16({0.0f, 1.5f, -2.0f, 0.5f});
  // Four samples take two bytes each, so 8 bytes follow the 44-byte header.
  ASSERT_EQ(w.size(), 44u + 8u);
  // Reads sample i as a little-endian signed 16-bit value.
  auto sample = [&](int i) {
    return static_cast<int16_t>(static_cast<uint8_t>(w[44 + 2 * i]) | static_cast<uint8_t>(w[45 + 2 * i]) << 8);
  };
  EXPECT_EQ(sample(0), 0);
  // 1.5 clips to 1.0, giving 32767. -2.0 clips to -1.0, giving -32767, so the scale is symmetric.
  // 0.5 times 32767 is 16383.5, which rounds to 16384.
  EXPECT_EQ(sample(1), 32767);
  EXPECT_EQ(sample(2), -32767);
  EXPECT_EQ(sample(3), 16384);
  vocald::OstrelVoice back;
  std::string err;
  // A plain wav is also accepted by parseOstrelVoice, and it yields the four samples back.
  ASSERT_TRUE(vocald::parseOstrelVoice(w, back, err)) << err;
  EXPECT_EQ(back.audio.size(), 4u);
}

// A candidate's files asked for while a generation holds the engine: the
// answer waits for it, far past the deadline for a request's head, and still
// comes whole, whether the request shows the token or not (the page's audio
// loads cannot).
TEST(VoiceDesign, CandidateFilesWaitingForABusyEngineAreStillAnswered) {
  // The head deadline is 200 ms, far below how long the busy engine holds a request. The write
  // deadline of 3000 ms bounds how long the stalled stream keeps the engine.
  Vocald v(Vocald::Env{
      {"TTS_ENGINES", ostrelEngines().dump()}, {"TTS_HEAD_TIMEOUT_MS", "200"}, {"TTS_WRITE_TIMEOUT_MS", "3000"}});
  ASSERT_TRUE(v.waitReady(std::chrono::seconds(60)));
  json body = {{"engine", "ostrel"}, {"text", "Hi."}, {"instruct", "female"},
               {"language", "en"},   {"seed", 3},     {"count", 2}};
  auto made = v.request(http::verb::post, "/tts/design", body.dump(), authHeaders());
  ASSERT_EQ(made.status, 200) << made.body;
  std::vector<std::string> ids;
  for (auto& l : ndjson(made.body))
    if (l.contains("tmp_id")) ids.push_back(l["tmp_id"]);
  ASSERT_EQ(ids.size(), 2u);

  // A long generation whose reader takes nothing: the engine stays busy
  // until the write deadline drops it.
  std::string longText;
  // Eight repetitions make the text long enough to keep generation running for a while.
  for (int i = 0; i < 8; ++i) longText += "A long sentence keeps the engine at work for a while. ";
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().open(tcp::v4());
  // The small receive buffer, together with reading only the first message, lets the server's
  // writes back up so the generation stalls.
  ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  // Raises the message size limit to 64 MiB so the single read is not refused for size.
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
  ws.write(net::buffer(authJson()));
  ws.write(net::buffer(requestJson(longText, "ostrel:designed_en")));
  beast::flat_buffer buf;
  // Reading one message confirms the generation has started before the candidate files are
  // requested.
  ws.read(buf);  // under way

  struct Case {
    const char* what;
    std::string token;
  } cases[] = {{"without the token", ""}, {"with the token", kToken}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    HttpResult qvz;
    // ASSERT_NO_THROW turns any exception from request into a failure of this case. The first case
    // sends the auth header with an empty value.
    ASSERT_NO_THROW(qvz = v.request(http::verb::get, "/tmp/" + ids[i] + "/qvz", "", {{"X-TTS-Auth", cases[i].token}}));
    ASSERT_EQ(qvz.status, 200) << qvz.body;
    vocald::OstrelVoice voice;
    std::string err;
    EXPECT_TRUE(vocald::parseOstrelVoice(qvz.body, voice, err)) << err;
  }
}
