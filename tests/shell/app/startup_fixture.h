// What the start-up tests share: a text package master that knows a few
// languages and texts, start-up services that hand out a table given as
// entries, and the lines of the debug log's file.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/app/startup_services.h"

using namespace shell;

class FakeMaster : public TextPackageMaster {
public:
    void ScanLanguages(const void* block) override { scanned = block; }
    bool SelectLanguage(TextRef name) override {
        const std::string wanted(name.data != nullptr ? name.data : "", size_t(name.length));
        for (const auto& [id, language] : languages)
            if (language == wanted) {
                selected = wanted;
                return true;
            }
        return false;
    }
    String FindLanguageById(uint32_t id) override {
        const auto found = languages.find(id);
        return found == languages.end() ? String() : String::FromCString(found->second.c_str());
    }
    WString GetSystemText(TextRef name) override {
        const auto found = texts.find(std::string(name.data, size_t(name.length)));
        if (found == texts.end()) return WString();
        return WString(found->second.data(), int32_t(found->second.size()));
    }

    std::map<uint32_t, std::string> languages;
    std::map<std::string, std::u16string> texts;
    std::string selected;
    const void* scanned = nullptr;
};

// The entries the fake services hand out as the system table.
inline std::vector<std::pair<std::string, std::string>> g_fakeSystemTable;

inline StartupServices FakeStartupServices() {
    StartupServices services;
    services.forEachTableEntry = [](const Path&, TableEntryVisitor visit, void* user) {
        for (const auto& [name, text] : g_fakeSystemTable)
            visit(user, TextRef(name.data(), int32_t(name.size())),
                  TextRef(text.data(), int32_t(text.size())));
        return true;
    };
    return services;
}

// The debug log's file as narrow lines (the tests log ASCII only).
std::vector<std::string> LogFileLines();
