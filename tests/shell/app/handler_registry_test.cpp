/*
 * Looks up model types by name: nothing is found before the lists are made, a built-in name finds
 * its own row, and another name falls back to the nameless default row. Factories are then put
 * into the built-in tables, called through the global registry and taken out again.
 */
#include "shell/app/handler_registry.h"

#include <gtest/gtest.h>

using namespace shell;

namespace {
int g_marker = 0;
void* MakeCharacter(void*) {
    return &g_marker;
}
void* MakeBonus(void*) {
    // One past the marker is a valid address to compare but not to read; it tells this factory's
    // result from that of MakeCharacter.
    return &g_marker + 1;
}
void* MakeBonusData(void*) {
    return &g_marker + 1;
}
}  // namespace

TEST(HandlerRegistryTest, BuiltInListsKeepTheirNamesAndTheDefaultRow) {
    HandlerRegistry registry;
    EXPECT_EQ(registry.FindModelType(TextRef("base")), nullptr);  // no lists yet
    InitShellHandlerRegistry();
    for (const char* name : kBuiltinModelTypeNames) {
        const ModelHandlerType* row = g_handlerRegistry.FindModelType(TextRef(name));
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, name);
    }
    // A name not in the table takes the nameless default row.
    const ModelHandlerType* fallback = g_handlerRegistry.FindModelType(TextRef("crate"));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->name, nullptr);

    // The lists were made before these calls, yet the lookups below already find the new
    // factories.
    SetDefaultModelHandlerType(&MakeCharacter);
    ASSERT_TRUE(SetBuiltinModelHandlerType({"bonus", &MakeBonus, &MakeBonusData, nullptr}));
    // A name without a row of its own cannot be given a factory, so "crate" goes on using the
    // default row and its create returns the marker itself.
    EXPECT_FALSE(SetBuiltinModelHandlerType({"crate", &MakeBonus, nullptr, nullptr}));
    EXPECT_EQ(g_handlerRegistry.FindModelType(TextRef("crate"))->create(nullptr), &g_marker);
    EXPECT_EQ(g_handlerRegistry.FindModelType(TextRef("bonus"))->create(nullptr), &g_marker + 1);
    SetDefaultModelHandlerType(nullptr);
    SetBuiltinModelHandlerType({"bonus", nullptr, nullptr, nullptr});

    // Render handlers: the names stand, the factories come with their owners.
    EXPECT_FALSE(SetBuiltinRenderHandler(TextRef("water"), nullptr));
    EXPECT_TRUE(SetBuiltinRenderHandler(TextRef("digger"), nullptr));
    EXPECT_EQ(g_handlerRegistry.FindRenderHandler(TextRef("football")), nullptr);
    // The name is known but has no factory here, which gives null just as an unknown name would.
    EXPECT_EQ(g_handlerRegistry.CreateShellHandler(TextRef(kDefaultShellHandlerName)), nullptr);
    g_handlerRegistry.Clear();
    EXPECT_EQ(g_handlerRegistry.FindModelType(TextRef("base")), nullptr);
}
