// Start-up loading: a skin of about 150 KB and string tables of about 30 KB
// (two documents) through LControlFactory::LoadSkinData from the program's
// resources, next to Expat parsing the same three documents with empty
// handlers. Goals: at most 3 times Expat's time and under 15 ms.
//
// The documents are generated in the shape of the shipped ones: colorizers,
// parts, looks with client, text and non-client parts, look lists of 14
// slots, and a control tree with create parameters; texts in English and
// German.
#include <benchmark/benchmark.h>

#include <expat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ControlBase/ControlFactory.h"
#include "LibLoaderApi.h"

namespace {

// Generates a skin and two string tables as XML text and times two readers over them. Docs builds
// the texts and registers them as PXXML resources on its first call; the loader benchmark depends
// on that registration, while the Expat one reads the same strings directly from memory. Both end
// in SetSizes, which reports how much text was read. The generators use only loop indices, so
// every run parses identical bytes.
std::string N(int i) { return std::to_string(i); }

// Elements refer to each other by numbered names, so the counts are tied together: 60 colorizers,
// 160 parts, 100 looks and 45 look lists reappear below as the divisors % 60, % 160, % 100 and %
// 45. Lowering a loop count without its divisor would leave references to names that are not
// defined.
std::string MakeSkin() {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Bench_Skin_Definitions>\n<Application Name=\"Bench\">\n";
  s += "<Colorizers>\n";
  for (int i = 0; i < 60; ++i) {
    // The index is padded to two digits to keep the colour at eight hex digits: i = 7 gives
    // 0xFF100740, i = 42 gives 0xFF104240.
    s += "  <Colorizer Name=\"color" + N(i) + "\" ColorType=\"" + (i % 3 ? "SolidFill" : "LinearGradient") +
         "\" Color=\"0xFF10" + (i < 10 ? "0" + N(i) : N(i % 100)) + "40\" GradientEndColor=\"0xFF000000\""
         " GradientStartX=\"0\" GradientStartY=\"0\" GradientEndX=\"0\" GradientEndY=\"1\"/>\n";
  }
  s += "</Colorizers>\n<Parts>\n";
  for (int i = 0; i < 160; ++i) {
    // Two parts in three have an image, the others only a colorizer. Part 8, for instance, is 12
    // wide, tiled, takes its image at (32, 20) and uses color8.
    s += "  <Part Name=\"part" + N(i) + "\" Width=\"" + N(4 + i % 20) + "\" Height=\"20\" ResizeType=\"" +
         (i % 2 ? "Stretch" : "Tile") + "\"" +
         (i % 3 ? " ImageFile=\"Artwork.png\" ImageLocX=\"" + N(i * 4) + "\" ImageLocY=\"" + N(i % 7 * 20) + "\""
                : std::string()) +
         " ColorizerName=\"color" + N(i % 60) + "\" ColorizerAlphaMod=\"0.75\"/>\n";
  }
  s += "</Parts>\n<Looks>\n";
  for (int i = 0; i < 100; ++i) {
    // Look i uses parts i to i + 3, so look 99 reaches part 102; the later parts are defined but
    // no look names them.
    s += "  <Look Name=\"look" + N(i) + "\">\n"
         "    <ClientPart Name=\"part" + N(i % 160) + "\" OffsetLeft=\"4\" OffsetTop=\"0\" OffsetRight=\"-4\" OffsetBottom=\"0\"/>\n"
         "    <TextProperties TextLeftRel=\"0\" TextLeftAbs=\"4\" TextRightRel=\"1\" TextRightAbs=\"-4\" TextHAlign=\"0\""
         " TextTopRel=\"0\" TextTopAbs=\"0\" TextBottomRel=\"1\" TextBottomAbs=\"0\" TextVAlign=\"0.5\""
         " TextForegroundPart=\"part" + N((i + 1) % 160) + "\"/>\n"
         "    <NonClientParts>\n"
         "      <NonClientPart Name=\"part" + N((i + 2) % 160) + "\" OffsetLeft=\"0\" OffsetTop=\"0\" OffsetBottom=\"0\" Width=\"4\"/>\n"
         "      <NonClientPart Name=\"part" + N((i + 3) % 160) + "\" OffsetRight=\"0\" OffsetTop=\"0\" OffsetBottom=\"0\" Width=\"4\"/>\n"
         "    </NonClientParts>\n  </Look>\n";
  }
  s += "</Looks>\n<LookLists>\n";
  for (int i = 0; i < 45; ++i) {
    s += "  <LookList Name=\"list" + N(i) + "\" NumLooks=\"14\">\n";
    for (int slot = 0; slot < 14; ++slot) {
      // Each list starts three looks after the one before, so neighbours share 11 of their 14
      // looks. List 29 starts at look87 and wraps: its slot 13 is (87 + 13) % 100, look0. Index
      // must stay below the NumLooks written above.
      s += "    <Look Name=\"look" + N((i * 3 + slot) % 100) + "\" Index=\"" + N(slot) + "\"/>\n";
    }
    s += "  </LookList>\n";
  }
  s += "</LookLists>\n<Skins>\n<Skin Name=\"Default\" FontName=\"Sans\" FontSize=\"9\" FontStyle=\"0\">\n";
  s += "<SubControl Class=\"Bench.Main\" Name=\"mainControl\" XSizeAbs=\"324\" YSizeAbs=\"200\">\n<Skin Name=\"main\" LookList=\"list0\">\n";
  for (int panel = 0; panel < 10; ++panel) {
    // LayoutOrder runs against document order, from 10 for panel0 down to 1 for panel9. At 20
    // units each, the last panel starts at 180 and ends at the main control's height of 200.
    s += "  <SubControl Class=\"Framework.Panel\" Name=\"panel" + N(panel) + "\" LayoutOrder=\"" + N(10 - panel) +
         "\" XPositionToControl=\"Parent\" XPositionRel=\"0\" XPositionAbs=\"4\" YPositionAbs=\"" + N(panel * 20) +
         "\" XSizeToControl=\"Parent\" XSizeRel=\"1\" XSizeAbs=\"-8\" YSizeAbs=\"20\">\n"
         "   <Skin Name=\"panel\" LookList=\"list" + N(panel) + "\">\n";
    for (int child = 0; child < 9; ++child) {
      // Each button after the first is placed against the one before it, button3 against button2.
      // The names button0 to button8 repeat in every panel, so they are unique only within their
      // parent.
      s += "    <SubControl Class=\"Framework.Button\" Name=\"button" + N(child) + "\" TabStop=\"" + N(child) +
           "\" XPositionToControl=\"button" + N(child ? child - 1 : 0) + "\" XPositionRel=\"1\" XPositionAbs=\"2\""
           " YPlacementAnchor=\"0.5\" YPositionRel=\"0.5\" XSizeAbs=\"20\" YSizeAbs=\"16\" FontStyle=\"1\""
           " TextOverflowXType=\"Expand\">\n"
           "     <Skin Name=\"button\" LookList=\"list" + N((panel + child) % 45) + "\"/>\n"
           "     <CreateParamList><CreateParam ID=\"INITIAL_VALUE\">0.5</CreateParam>"
           "<CreateParam ID=\"NOT_FOCUSABLE\">true</CreateParam></CreateParamList>\n"
           "    </SubControl>\n";
    }
    s += "   </Skin>\n  </SubControl>\n";
  }
  s += "</Skin>\n</SubControl>\n</Skin>\n</Skins>\n</Application>\n</Bench_Skin_Definitions>\n";
  return s;
}

std::string MakeStrings(const std::string& id, int strings) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Bench_StringTable_Definitions>\n";
  s += "<StringTable ID=\"" + id + "\">\n";
  for (int i = 0; i < strings; ++i) {
    s += "  <String ID=\"STRING_" + N(i) + "\">\n"
         "    <Locale LCID=\"0x0009\">The text of string " + N(i) + " in English, a sentence long.</Locale>\n"
         "    <Locale LCID=\"0x0007\">Der Text von Zeichenkette " + N(i) + " auf Deutsch, ein Satz lang.</Locale>\n"
         "  </String>\n";
  }
  s += "</StringTable>\n</Bench_StringTable_Definitions>\n";
  return s;
}

struct Documents {
  std::string skin = MakeSkin();
  std::string framework = MakeStrings("Framework", 70);
  std::string application = MakeStrings("|Bench", 70);

  // The members are initialized before this body runs, so the texts are complete when they are
  // copied into the resources. LoadSkinData is passed no document names, so the three used here
  // must be the ones it asks for.
  Documents() {
    auto add = [](const char16_t* name, const std::string& text) {
      Win32Resources::Add(name, u"PXXML", std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    add(u"APP_SKINS", skin);
    add(u"FRAMEWORK_STRINGS", framework);
    add(u"APP_STRINGS", application);
  }
};

const Documents& Docs() {
  // Built once, on the first call, so both benchmarks share one set and the resources are added a
  // single time.
  static const Documents documents;
  return documents;
}

void SetSizes(benchmark::State& state) {
  state.counters["skin_KB"] = static_cast<double>(Docs().skin.size()) / 1024.0;
  state.counters["strings_KB"] = static_cast<double>(Docs().framework.size() + Docs().application.size()) / 1024.0;
}

// The loader: string tables in English (one pass per document), then the skin.
void BM_LoadSkinData(benchmark::State& state) {
  // Called for its side effect: the resources must exist before the first load, and generating
  // them stays outside the timed loop.
  Docs();
  for (auto _ : state) {
    // A new factory for every pass, so nothing loaded earlier is reused; releasing it at the end
    // of the pass is timed too.
    PX::RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"Bench"));
    if (factory->LoadSkinData(u"::", 9) != S_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(factory.Get());
  }
  SetSizes(state);
}
BENCHMARK(BM_LoadSkinData)->Unit(benchmark::kMillisecond);

// The peer: Expat over the same three documents with empty handlers.
void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const Documents& docs = Docs();
  for (auto _ : state) {
    for (const std::string* doc : {&docs.framework, &docs.application, &docs.skin}) {
      // A parser that has been given its final buffer takes no further document without a reset,
      // so each document gets its own, and creating and freeing it count in the time.
      XML_Parser parser = XML_ParserCreate(nullptr);
      XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
      XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
      // The whole document goes in as one buffer marked final, so a truncated text is reported as
      // an error instead of waiting for more input.
      if (XML_Parse(parser, doc->data(), static_cast<int>(doc->size()), XML_TRUE) != XML_STATUS_OK) {
        state.SkipWithError("expat failed");
      }
      XML_ParserFree(parser);
    }
  }
  SetSizes(state);
}
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
