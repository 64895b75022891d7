// Tests of dialogue scripts.
#include "documents/dialogue.h"

#include <gtest/gtest.h>

#include <tuple>

#include "documents/roles.h"

using namespace pell;

namespace {

using Lines = std::vector<std::string_view>;

// Collects role names in order and, as a side check, requires every role to carry default voice
// settings: an empty voice key and a speed, pitch and volume of 1. Each parsing test that compares
// names therefore also fails if a parser starts filling in voice settings.
std::vector<std::string> roleNames(const DialogueScript& s) {
  std::vector<std::string> out;
  for (const Role& r : s.roles) {
    EXPECT_EQ(r.voiceKey, "");
    EXPECT_EQ(r.speed, 1);
    EXPECT_EQ(r.pitch, 1);
    EXPECT_EQ(r.volume, 1);
    out.push_back(r.name);
  }
  return out;
}

// "id|role|text" per cell.
std::vector<std::string> cellRows(const DialogueScript& s) {
  std::vector<std::string> out;
  for (const Cell& c : s.cells) {
    // Every cell a parser makes must start idle, with no type and no voice parameters, so only id,
    // role and text vary between the expected rows.
    EXPECT_EQ(c.status, "idle");
    EXPECT_TRUE(c.type.empty());
    EXPECT_FALSE(c.voiceParams.has_value());
    out.push_back(c.id + "|" + c.role + "|" + c.text);
  }
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(RolePrefix, Cases) {
  struct Case {
    std::string line;
    bool found;
    std::string role, text;
  } cases[] = {
      {"[Dr. Smith]: Hello", true, "Dr. Smith", "Hello"},
      {"[ ]: Hello", false, "auto-narrator", "[ ]: Hello"},
      {"Alice：你好", true, "Alice", "你好"},
      {"Alice   :   hi", true, "Alice", "hi"},
      {"Old Tom: well now  ", true, "Old Tom", "well now  "},
      {"Elevenchars: no", false, "auto-narrator", "Elevenchars: no"},
      {"Tenletters: yes", true, "Tenletters", "yes"},
      {"**Alice**: hi", false, "auto-narrator", "**Alice**: hi"},
      {"Alice:", true, "Alice", ""},
      // Numbers, times and web addresses name no speaker.
      {"10:30 the meeting", false, "auto-narrator", "10:30 the meeting"},
      {"9.00 Uhr: Frühstück", false, "auto-narrator", "9.00 Uhr: Frühstück"},
      {"9 h 30 : visite", false, "auto-narrator", "9 h 30 : visite"},
      {"１０：３０に出発", false, "auto-narrator", "１０：３０に出発"},
      {"[12]: see below", false, "auto-narrator", "[12]: see below"},
      {"https://example.com/maps", false, "auto-narrator", "https://example.com/maps"},
      {"See https://example.com for a map.", false, "auto-narrator", "See https://example.com for a map."},
      {"mailto:info@example.com", false, "auto-narrator", "mailto:info@example.com"},
      {"Agent 7: ready", true, "Agent 7", "ready"},
      {"Alice: https://example.com", true, "Alice", "https://example.com"},
      {"Mailto: you", true, "Mailto", "you"},
      {"旁白：夜深了。", true, "旁白", "夜深了。"},
      {"小明：（笑）你好", true, "小明", "（笑）你好"},
      {"[旁白]：\t 夜深了", true, "旁白", "夜深了"},
      {"第一个很长的名字的人物啊：你好", false, "auto-narrator", "第一个很长的名字的人物啊：你好"},
      {"Alice:\u3000hi", true, "Alice", "\u3000hi"},  // only ASCII white space after the colon
      {"No colon here", false, "auto-narrator", "No colon here"},
  };
  // When no prefix is found, the result is still complete: the role is "auto-narrator" and the
  // text is the whole line unchanged, which is what the parsers rely on for plain lines.
  for (const Case& c : cases) {
    // Tags each failure with the input line, because the case table has no separate label.
    SCOPED_TRACE(c.line);
    RolePrefix p = ParseRolePrefix(c.line);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.role, c.role);
    EXPECT_EQ(p.text, c.text);
  }
}

// The narrator word may appear anywhere in the list of names ("narrador" comes second), in several
// languages and in upper case, and it is returned exactly as written. Neither the built-in
// "auto-narrator" nor a longer word such as "Narrators" counts, and an empty list gives "".
TEST(RolePrefix, NarratorAlias) {
  struct Case {
    Strings names;
    std::string alias;
  } cases[] = {
      {{"NARRATOR", "Bob"}, "NARRATOR"},
      {{"Bob", "narrador"}, "narrador"},
      {{"РАССКАЗЧИК"}, "РАССКАЗЧИК"},
      {{"ERZÄHLER"}, "ERZÄHLER"},
      {{"ナレーション", "太郎"}, "ナレーション"},
      {{"해설"}, "해설"},
      {{"Bob", "auto-narrator"}, ""},
      {{"Narrators"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findNarratorAlias(c.names), c.alias);
}

// Returns 0 for normal text, 1 for one cue per line and 2 for cues whose speech runs over the
// following lines. Two role lines are never enough, even in seven lines. Three cues among many
// plain lines give 2, because the plain lines read as continued speech. An empty cue such as
// "Alice:" also gives 2. Speakers must recur, except a narrator or a minor speaker in an otherwise
// recurring cast, and times never count as speakers.
TEST(DialogueDetection, Types) {
  struct Case {
    const char* label;
    Lines lines;
    int type;
  } cases[] = {
      {"3 of 10 role lines", {"A: x", "p", "B: y", "p", "A: z", "p", "p", "p", "p", "p"}, 2},
      {"3 of 10 single", {"A: x", "p", "B: y", "p", "C: z", "p", "B: q", "p", "A: r", "p"}, 1},
      {"2 of 10", {"A: x", "p", "B: y", "p", "p", "p", "p", "p", "p", "p"}, 0},
      {"2 of 7", {"A: x", "p", "B: y", "p", "p", "p", "p"}, 0},
      {"blank line between", {"Alice: Hi", "", "Bob: Hello", "Alice: Bye"}, 1},
      {"empty cue", {"Alice:", "Bob: Fine", "Alice: Good."}, 2},
      {"plain run across a blank", {"plain one", "", "plain two", "Alice: a", "Bob: b", "Alice: c"}, 2},
      // A script's speakers recur; a narrator is a speaker even once.
      {"speakers once each", {"Alice: Hi", "Bob: Hello"}, 0},
      {"labels once each", {"Adresse: Hauptstraße 5", "Telefon: 030 1234567", "E-Mail: info@example.de"}, 0},
      {"a speaker once among prose", {"It was late.", "Er sagte: Gehen wir.", "They went."}, 0},
      {"a narrator once", {"Narrator: It was late.", "Alice: Hi"}, 1},
      {"a minor speaker once", {"Alice: Hi", "Bob: Hello", "Alice: Bye", "Messenger: News!"}, 1},
      {"recurring times", {"9.00 Uhr: Frühstück", "Montag: Wien", "9.00 Uhr: Abfahrt"}, 0},
      {"nothing", {"", "  ", "\u3000"}, 0},
      {"no lines", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DetectDialogueType(c.lines), c.type);
  }
  // These names are the labels that go with the integer types compared above.
  EXPECT_STREQ(dialogueTypeName(0), "normal");
  EXPECT_STREQ(dialogueTypeName(1), "dialogue-single-line");
  EXPECT_STREQ(dialogueTypeName(2), "dialogue-multi-line");
}

// Under the single-line parser, ids are "dialogue1_" plus the index of the source line, so blank
// lines leave gaps (0 then 2). "auto-narrator" is listed first even when no cell uses it, unless a
// narrator alias is present. In that case the alias replaces it and takes the unprefixed lines. A
// leading parenthesis stays in the cell text.
TEST(DialogueParsing, SingleLine) {
  struct Case {
    const char* label;
    Lines lines;
    Strings roles, cells;
  } cases[] = {
      {"ids count blank lines",
       {"Alice: Hi", "", "Bob: Hello"},
       {"auto-narrator", "Alice", "Bob"},
       {"dialogue1_0|Alice|Hi", "dialogue1_2|Bob|Hello"}},
      {"narrator word",
       {"Narrator: It was late.", "Alice: Hi"},
       {"Narrator", "Alice"},
       {"dialogue1_0|Narrator|It was late.", "dialogue1_1|Alice|Hi"}},
      {"unprefixed text first",
       {"It was late.", "Alice: Hi", "Bob: Yo"},
       {"auto-narrator", "Alice", "Bob"},
       {"dialogue1_0|auto-narrator|It was late.", "dialogue1_1|Alice|Hi", "dialogue1_2|Bob|Yo"}},
      {"narrator takes unprefixed text",
       {"Alice: Hi", "It was late.", "旁白：夜深了。"},
       {"Alice", "旁白"},
       {"dialogue1_0|Alice|Hi", "dialogue1_1|旁白|It was late.", "dialogue1_2|旁白|夜深了。"}},
      // A cue keeps its stage direction: script mode does not speak it, but its words stay.
      {"stage directions",
       {"旁白：夜深了。", "小明：（笑）你好", "Alice: (laughs)", "Bob: () hm", "Carl: (open"},
       {"旁白", "小明", "Alice", "Bob", "Carl"},
       {"dialogue1_0|旁白|夜深了。", "dialogue1_1|小明|（笑）你好", "dialogue1_2|Alice|(laughs)",
        "dialogue1_3|Bob|() hm", "dialogue1_4|Carl|(open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DialogueScript s = ParseDialogueType1(c.lines);
    EXPECT_EQ(roleNames(s), c.roles);
    EXPECT_EQ(cellRows(s), c.cells);
  }
}

// Checks at scale that speakers are deduplicated in first-seen order: 60,000 new names plus
// "auto-narrator" give 60,001 roles, and the repeated "S0" adds a cell but no role.
TEST(DialogueParsing, ManyDistinctSpeakersKeepTheirOrder) {
  // 60,000 speakers, each once, then the first again: one role each, in order.
  std::vector<std::string> text;
  for (int i = 0; i < 60000; ++i) text.push_back("S" + std::to_string(i) + ": line");
  text.push_back("S0: again");
  // The views point into the strings of text, which must outlive the lines and the parse, as they
  // do here in the same scope.
  Lines lines(text.begin(), text.end());
  DialogueScript s = ParseDialogueType1(lines);
  // Index 0 is the role for unprefixed text, so speaker Si sits at index i+1; that is why S59999
  // is at 60000.
  ASSERT_EQ(s.roles.size(), 60001u);  // with the role for unprefixed text first
  EXPECT_EQ(s.roles[1].name, "S0");
  EXPECT_EQ(s.roles[60000].name, "S59999");
  ASSERT_EQ(s.cells.size(), 60001u);
  EXPECT_EQ(s.cells.back().role, "S0");
}

// Under the multi-line parser, ids count cells rather than source lines. An empty cue gathers the
// lines after it, joined with "\n". Blank lines are dropped, continued lines are trimmed ("  and
// bye  " becomes "and bye"), and text before the first cue becomes one narrator cell.
TEST(DialogueParsing, MultiLine) {
  struct Case {
    const char* label;
    Lines lines;
    Strings roles, cells;
  } cases[] = {
      {"empty cue gathers following lines",
       {"Alice:", "Hello there", "How are you", "Bob: Fine"},
       {"auto-narrator", "Alice", "Bob"},
       {"dialogue2_0|Alice|Hello there\nHow are you", "dialogue2_1|Bob|Fine"}},
      {"text before the first role",
       {"Once upon a time", "", "it rained.", "Alice: Hi", "  and bye  "},
       {"auto-narrator", "Alice"},
       {"dialogue2_0|auto-narrator|Once upon a time\nit rained.", "dialogue2_1|Alice|Hi\nand bye"}},
      {"narrator alias replaces auto-narrator",
       {"Intro line", "Narrator: Later.", "Bob: (sighs)", "Carl: ok"},
       {"Narrator", "Bob", "Carl"},
       {"dialogue2_0|Narrator|Intro line", "dialogue2_1|Narrator|Later.", "dialogue2_2|Bob|(sighs)",
        "dialogue2_3|Carl|ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DialogueScript s = ParseDialogueType2(c.lines);
    EXPECT_EQ(roleNames(s), c.roles);
    EXPECT_EQ(cellRows(s), c.cells);
  }
}

// Lines that begin with a time or a web address are no cues: texts made of
// them are no scripts, and in a script such a line stays whole with the narrator.
TEST(DialogueParsing, TimesAndAddressesStayWithTheNarrator) {
  // The roles and cells fields apply only when type is nonzero; for type 0 they stay empty and the
  // loop checks text preservation instead.
  struct Case {
    const char* label;
    Lines lines;
    int type;
    Strings roles, cells;  // of the parser of that type
  } cases[] = {
      {"itinerary",
       {"09:00 Breakfast at the hotel.", "10:30 Walk to the old harbour.", "12:00 Lunch by the water."},
       0,
       {},
       {}},
      {"list of links",
       {"https://example.com/maps", "http://example.org/tickets", "mailto:info@example.com"},
       0,
       {},
       {}},
      {"paragraph with a web address", {"See https://example.com for a map."}, 0, {}, {}},
      {"dialogue",
       {"Alice: Good morning.", "Bob: Morning, Alice.", "Alice: Coffee?"},
       1,
       {"auto-narrator", "Alice", "Bob"},
       {"dialogue1_0|Alice|Good morning.", "dialogue1_1|Bob|Morning, Alice.", "dialogue1_2|Alice|Coffee?"}},
      {"script with a narrator",
       {"Narrator: It was late.", "Alice: Meet me at", "10:30 by the harbour.", "Bob: See https://example.com first."},
       1,
       {"Narrator", "Alice", "Bob"},
       {"dialogue1_0|Narrator|It was late.", "dialogue1_1|Alice|Meet me at",
        "dialogue1_2|Narrator|10:30 by the harbour.", "dialogue1_3|Bob|See https://example.com first."}},
      {"cue running over a time",
       {"Alice:", "We leave at", "09:00 sharp.", "Bob: Fine", "Alice: Good."},
       2,
       {"auto-narrator", "Alice", "Bob"},
       {"dialogue2_0|Alice|We leave at\n09:00 sharp.", "dialogue2_1|Bob|Fine", "dialogue2_2|Alice|Good."}},
  };
  // Detection and parsing are checked together: the parser used is the one the detected type
  // names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int type = DetectDialogueType(c.lines);
    EXPECT_EQ(type, c.type);
    // For normal text both parsers are still run. The check joins the cell texts with "\n" and
    // compares them with the lines, so it holds whether a parser makes one cell per line or
    // gathers lines, as long as every cell is the narrator's and no text is lost.
    if (c.type == 0) {
      // Parsed all the same, every line keeps its whole text.
      for (const DialogueScript& s : {ParseDialogueType1(c.lines), ParseDialogueType2(c.lines)}) {
        std::string joined;
        for (const Cell& cell : s.cells) {
          EXPECT_EQ(cell.role, "auto-narrator");
          joined += (joined.empty() ? "" : "\n") + cell.text;
        }
        std::string want;
        for (std::string_view l : c.lines) want += (want.empty() ? "" : "\n") + std::string(l);
        EXPECT_EQ(joined, want);
      }
      continue;
    }
    // Chooses the parser from the detected type, the same choice a caller would make.
    DialogueScript s = type == 1 ? ParseDialogueType1(c.lines) : ParseDialogueType2(c.lines);
    EXPECT_EQ(roleNames(s), c.roles);
    EXPECT_EQ(cellRows(s), c.cells);
  }
}

// A parenthesis that opens a cue is kept with the cue's words under either
// parser, and no cell is empty: every word of the lines is in a cell's text
// or its role.
TEST(DialogueParsing, ParenthesesOpeningACueKeepTheirWords) {
  // The last line pair tests the two parsers' different handling of an empty cue. Single-line
  // makes no cell for "JONAS:", which leaves id 7 unused, and gives "(geht ab)" to the narrator.
  // Multi-line gathers it under JONAS. A lone "(Pause.)" goes to the narrator in single-line mode
  // but joins MARIE's speech in multi-line mode.
  const Lines lines = {
      "JONAS: (schaut auf die Uhr) Vor zehn Minuten.",
      "MARIE: Und jetzt?",
      "(Pause.)",
      "A: (In 2019 we had a flood.) So the cellar, too.",
      "A: (1) the price, (2) the garden",
      "JONAS: (Pause.)",
      "MARIE: （笑）はい。",
      "JONAS:",
      "(geht ab)",
  };
  const std::vector<Strings> want = {
      {"dialogue1_0|JONAS|(schaut auf die Uhr) Vor zehn Minuten.", "dialogue1_1|MARIE|Und jetzt?",
       "dialogue1_2|auto-narrator|(Pause.)", "dialogue1_3|A|(In 2019 we had a flood.) So the cellar, too.",
       "dialogue1_4|A|(1) the price, (2) the garden", "dialogue1_5|JONAS|(Pause.)", "dialogue1_6|MARIE|（笑）はい。",
       "dialogue1_8|auto-narrator|(geht ab)"},
      {"dialogue2_0|JONAS|(schaut auf die Uhr) Vor zehn Minuten.", "dialogue2_1|MARIE|Und jetzt?\n(Pause.)",
       "dialogue2_2|A|(In 2019 we had a flood.) So the cellar, too.", "dialogue2_3|A|(1) the price, (2) the garden",
       "dialogue2_4|JONAS|(Pause.)", "dialogue2_5|MARIE|（笑）はい。", "dialogue2_6|JONAS|(geht ab)"},
  };
  // kind indexes want and labels the trace 1 or 2, in the same order as the two parsers in the
  // braced list below.
  int kind = 0;
  for (const DialogueScript& s : {ParseDialogueType1(lines), ParseDialogueType2(lines)}) {
    SCOPED_TRACE(kind + 1);
    EXPECT_EQ(cellRows(s), want[kind++]);
    // No cell may be empty, so a cue with no words produces no cell instead of a blank one.
    for (const Cell& c : s.cells) EXPECT_FALSE(c.text.empty()) << c.id;
  }
  // What a direction is stays the rule of script mode's speech.
  for (auto [line, direction, text] :
       {std::tuple<const char*, const char*, const char*>{"JONAS: (schaut auf die Uhr) Vor zehn Minuten.",
                                                          "schaut auf die Uhr", "Vor zehn Minuten."},
        {"(Pause.)", "Pause.", ""},
        {"A: () hm", "", "() hm"}}) {
    // parseRoleLine removes the speaker and splits off a leading parenthesised direction without
    // its brackets. A direction alone leaves empty text, while empty parentheses "()" are no
    // direction and stay in the text.
    RoleLine rl = parseRoleLine(line);
    EXPECT_EQ(rl.direction, direction);
    EXPECT_EQ(rl.text, text);
  }
}

// The user who imports a text as a script has said it is one: speakers that
// recur make it one whatever their share of the lines (verse, hard-wrapped
// speeches). Without a recurring speaker it is none.
TEST(DialogueDetection, ScriptImportAsksNoShareOfTheLines) {
  // The second argument of DetectDialogueType says the user asked for a script. Then recurring
  // speakers are enough whatever share of lines they have: the verse and hard-wrapped speeches
  // give 2 instead of 0. Without a recurring speaker the result stays 0, and a text that already
  // qualifies keeps its type.
  struct Case {
    const char* label;
    Lines lines;
    int detected, asked;
  } cases[] = {
      {"verse play",
       {"ROMEO:", "But soft, what light through yonder window breaks?", "It is the east, and Juliet is the sun.",
        "Arise, fair sun, and kill the envious moon,", "Who is already sick and pale with grief.",
        "JULIET:", "O Romeo, Romeo, wherefore art thou Romeo?", "Deny thy father and refuse thy name,",
        "Or if thou wilt not, be but sworn my love,", "And I'll no longer be a Capulet.",
        "ROMEO:", "Shall I hear more, or shall I speak at this?", "Tis but thy name that is my enemy;",
        "Thou art thyself, though not a Montague.", "What's Montague? It is nor hand, nor foot,",
        "JULIET:", "Good night, good night!"},
       0,
       2},
      {"hard-wrapped speeches",
       {"HAMLET: To be, or not to be, that is the question:", "Whether 'tis nobler in the mind to suffer",
        "The slings and arrows of outrageous fortune,", "Or to take arms against a sea of troubles",
        "OPHELIA: Good my lord,", "How does your honour for this many a day?",
        "HAMLET: I humbly thank you; well, well, well.", "OPHELIA: My lord, I have remembrances of yours,",
        "That I have longed long to re-deliver;", "I pray you, now receive them.", "HAMLET: No, not I;",
        "I never gave you aught.", "And that is all.", "Nothing more to say", "on this matter at all.", "Or any other.",
        "He leaves.", "She stays."},
       0,
       2},
      {"prose with one label", {"It was late.", "Er sagte: Gehen wir.", "They went.", "Home.", "Bed."}, 0, 0},
      {"labels once each", {"Adresse: Hauptstraße 5", "Telefon: 030 1234567", "p", "p", "p", "p", "p"}, 0, 0},
      {"a script at the share", {"Alice: Hi", "Bob: Hello", "Alice: Bye"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DetectDialogueType(c.lines), c.detected);
    EXPECT_EQ(DetectDialogueType(c.lines, true), c.asked);
  }
}

// Lines split at "\r\n" and "\n", but a lone "\r" stays inside the line ("Bob: Yo\rx"). A trailing
// newline yields a final empty line, and blank lines are kept so single-line ids can count them.
TEST(DialogueParsing, TextLines) {
  std::string storage;
  // storage is a local that stays in scope for as long as the returned lines are compared.
  auto lines = splitTextLines("Alice: Hi\r\n\r\nBob: Yo\rx\n", storage);
  EXPECT_EQ(lines, (Lines{"Alice: Hi", "", "Bob: Yo\rx", ""}));
}
