// Fuzz target: configuration text. The INI reader and the configuration
// schema read it; edits are applied to whatever loaded. Every outcome is a
// loaded configuration or a Quor::Exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/INICfgFile.h"
#include "config/INIParser.h"

using Quor::Base::INICfgFile;
using Quor::Base::INIParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = "{" + std::string(reinterpret_cast<const char*>(data), size) + "}";
  try {
    INICfgFile config(text);
    (void)config.hosts.size();
  } catch (const Quor::Exception&) {
  }
  try {
    INIParser ini(text);
    // Names taken from the input itself, so edits meet the sections it has.
    std::string section = "Host 1", key = "ip";
    for (const Quor::Base::IniLine& line : ini.Lines()) {
      if (line.kind == Quor::Base::IniLine::SectionLine) section = line.section;
      if (line.kind == Quor::Base::IniLine::KeyLine) key = line.key;
    }
    for (const auto& step : {0, 1, 2, 3, 4, 5}) {
      try {
        switch (step) {
          case 0:
            ini.GetValues(section, key);
            break;
          case 1:
            ini.GetSection(section);
            break;
          case 2:
            ini.SetValue(section, key, "v", -1);
            break;
          case 3:
            ini.AddKey(section, key + "2", "w", "c", true);
            break;
          case 4:
            ini.RenameSection(section, section + "x");
            break;
          case 5:
            ini.RemoveKey(section + "x", key, -1);
            break;
        }
      } catch (const Quor::Exception&) {
      }
    }
  } catch (const Quor::Exception&) {
  }
  return 0;
}
