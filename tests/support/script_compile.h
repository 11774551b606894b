// Compiles script source text for tests: text in, a builder with its code
// and messages, a script image block, an image, or a module loaded into a
// context out. Header only, so that test programs that do not link the
// script library never see it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/script_preprocessor.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"

using namespace runtime;
using namespace script;

namespace test_support {

// Preprocesses (when names are given) and compiles source into builder;
// true when no message was reported.
inline bool CompileScriptText(const std::string& source, ProgramBuilder& builder,
                              const std::vector<std::pair<std::string, std::string>>& names = {}) {
    if (names.empty()) {
        return CompileModule(builder, TextRef(source.data(), int32_t(source.size())));
    }
    ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
    for (const auto& [name, value] : names) {
        pre.Define(String(name.data(), int32_t(name.size())),
                   String(value.data(), int32_t(value.size())));
    }
    pre.Preprocess();
    const String text = pre.OutputText();
    return CompileModule(builder, text.View());
}

// The builder's messages, one per element.
inline std::vector<std::string> ScriptMessages(const ProgramBuilder& builder) {
    std::vector<std::string> out;
    for (const String& message : builder.messages) {
        out.emplace_back(message.Data() ? message.Data() : "", size_t(message.Length()));
    }
    return out;
}

// The bytes of the image the builder writes for path (empty when it could
// not be written).
inline std::vector<uint8_t> ScriptImageBytes(ProgramBuilder& builder,
                                             const std::string& path = "test.script") {
    uint32_t size = 0;
    void* block = WriteModuleImage(builder, TextRef(path.data(), int32_t(path.size())), &size);
    if (block == nullptr) return {};
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(block),
                               static_cast<const uint8_t*>(block) + size);
    MemFree(block);
    return bytes;
}

// The bytes of the script image compiled from source (empty when the
// compile reported anything or the image could not be written).
inline std::vector<uint8_t> CompileScriptImage(const std::string& source,
                                               const std::string& path = "test.script") {
    ProgramBuilder builder;
    if (!CompileScriptText(source, builder)) return {};
    return ScriptImageBytes(builder, path);
}

// The image compiled from source, read from its block; null when the
// compile reported anything (its messages then in *messages, when given)
// or the block was refused (no messages).
inline ScriptImage* CompileScriptModuleImage(const std::string& source, const std::string& path,
                                             std::vector<std::string>* messages = nullptr) {
    ProgramBuilder builder;
    if (!CompileScriptText(source, builder)) {
        if (messages != nullptr) *messages = ScriptMessages(builder);
        return nullptr;
    }
    uint32_t size = 0;
    void* block = WriteModuleImage(builder, TextRef(path.data(), int32_t(path.size())), &size);
    ScriptImage* image = block != nullptr ? ScriptImage::FromBlock(block, size) : nullptr;
    if (image == nullptr && block != nullptr) MemFree(block);
    return image;
}

// As CompileScriptModuleImage, for a source the test needs compiled: a
// source that does not compile, or an image that is refused, fails the
// test with the source and the compiler's messages.
inline ScriptImage* CompileTestImage(const std::string& source,
                                     const std::string& path = "test.script") {
    std::vector<std::string> messages;
    ScriptImage* image = CompileScriptModuleImage(source, path, &messages);
    if (image == nullptr) {
        std::string all;
        for (const std::string& m : messages) all += m + "\n";
        ADD_FAILURE() << source << "\n" << (messages.empty() ? "image refused" : all);
    }
    return image;
}

// Compiles a source the test needs and loads it into context as a module
// with those flags; null when it did not compile (the test then fails) or
// the context refused it. The caller runs it.
inline ScriptModule* LoadTestModule(ScriptContext& context, const std::string& source,
                                    const std::string& path = "test.script",
                                    uint32_t flags = kModuleNamed) {
    ScriptImage* image = CompileTestImage(source, path);
    if (image == nullptr) return nullptr;
    return context.CreateModule(image, flags);
}

}  // namespace test_support
