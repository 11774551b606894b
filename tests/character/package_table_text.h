// Package tables for the reader tests: table text compiled by the build's
// table compiler, and the same text parsed in place so that nodes can tell
// their lines; a package whose animations are given by name and length;
// and the error lines Python's "%" formatting expects.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "compiled_table.h"
#include "support/python_reference.h"
#include "support/text_string.h"

namespace test_support {

// The table of the lines, parsed with its source; the compiled image must
// hold the same tree.
struct TextTable {
    script::DataTable table;
    std::vector<std::string> lines;

    explicit TextTable(std::vector<std::string> text) : lines(std::move(text)) {
        std::string joined;
        for (const std::string& line : lines) joined += line + "\r\n";
        script::DataTable compiled;
        std::string output;
        EXPECT_TRUE(CompileTableText(joined, compiled, &output)) << output;
        table.ParseText(String(joined.data(), int32_t(joined.size())));
        EXPECT_TRUE(table.root.Equals(compiled.root));
    }
    // The 1-based line of the first line equal to text.
    int LineOf(const std::string& text) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text) return int(i) + 1;
        ADD_FAILURE() << "no line " << text;
        return 0;
    }
};

// A package whose animations have these names and lengths (the names must
// outlive it).
struct TestPackage {
    character::CharacterPackage package;

    explicit TestPackage(std::vector<std::pair<const char*, double>> clips) {
        if (clips.empty()) return;
        package.animations.Grow(int(clips.size()));
        for (size_t i = 0; i < clips.size(); ++i) {
            auto* animation = new (&package.animations[int(i)]) character::PackageAnimation();
            animation->name = TextRef(clips[i].first);
            animation->length = clips[i].second;
        }
    }
    int Find(const char* name) const {
        for (int i = 0; i < package.animations.count; ++i)
            if (Str(package.animations[i].name) == name) return i;
        return -1;
    }
};

// Each Python expression "FORMAT % (ARGS)" evaluated, one text per
// expression; empty when Python is missing.
inline std::vector<std::string> PythonTexts(const std::vector<std::string>& expressions) {
    std::string script = "import sys\n";
    for (const std::string& expression : expressions)
        script += "sys.stdout.write((" + expression + ") + '\\n')\n";
    bool ok = false;
    const std::string printed = RunPython(script, {}, &ok);
    EXPECT_TRUE(ok) << printed;
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t end = printed.find('\n'); end != std::string::npos;
         start = end + 1, end = printed.find('\n', start)) {
        texts.push_back(printed.substr(start, end - start));
    }
    return texts;
}

}  // namespace test_support
