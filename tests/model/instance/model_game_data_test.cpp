// The plain kind's save data: its stored words against Python's struct, the
// rule that decides which models get data, and the round trip through a
// model's health trigger.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "model/instance/health_trigger.h"
#include "model/instance/model_game_data.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/files/memory_stream.h"
#include "support/python_reference.h"

using namespace model;

namespace {

std::string Bytes(const MemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.data), size_t(stream.size));
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A model with a plain handler, with or without a trigger.
struct TriggeredModel {
    explicit TriggeredModel(bool withTrigger) {
        model.handler = new ModelHandler(&model);
        if (withTrigger) model.handler->SetTrigger(new HealthTrigger);
    }
    ModelInstance model;
};

}  // namespace

TEST(ModelHandlerGameData, WritesTwoLittleEndianFloatsPythonDecodes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    ModelHandler::GameData data;
    data.health = 37.5f;
    data.threshold = -0.125f;
    MemoryStream stream;
    ASSERT_TRUE(data.Write(stream));
    ASSERT_EQ(stream.size, 8u);
    bool ok = false;
    const std::string out = RunPython(
        "import struct, sys\n"
        "print('%r %r' % struct.unpack('<ff', bytes.fromhex(sys.argv[1])))\n",
        {HexBytes(Bytes(stream))}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "37.5 -0.125\n");
}

TEST(ModelHandlerGameData, ReadsBytesPackedByPythonAndRefusesShortRecords) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    bool ok = false;
    const std::string hex =
        RunPython("import struct\nprint(struct.pack('<ff', 1e30, -7.25).hex())\n", {}, &ok);
    ASSERT_TRUE(ok);
    std::string bytes = FromHex(hex.substr(0, 16));
    ModelHandler::GameData data;
    MemoryStream full(bytes.data(), bytes.size());
    ASSERT_TRUE(data.Read(full));
    EXPECT_EQ(data.health, 1e30f);
    EXPECT_EQ(data.threshold, -7.25f);

    // Seven bytes: the record is cut short and the data stays as it was.
    ModelHandler::GameData kept;
    kept.health = 3.0f;
    MemoryStream cut(bytes.data(), 7);
    EXPECT_FALSE(kept.Read(cut));
    EXPECT_EQ(kept.health, 3.0f);
    EXPECT_EQ(kept.threshold, 0.0f);
}

// Data only for a placed model (save words) whose handler has a trigger;
// always when reading a save (no model).
TEST(ModelHandlerGameData, CreatedForSavedModelsWithATrigger) {
    struct Case {
        const char* name;
        bool trigger;
        int32_t words[2];
        bool created;
    } const cases[] = {
        {"trigger, placed", true, {3, 4}, true},
        {"trigger, first word only", true, {0, -1}, true},
        {"trigger, made at run time", true, {-1, -1}, false},
        {"no trigger", false, {3, 4}, false},
    };
    for (const Case& c : cases) {
        TriggeredModel m(c.trigger);
        m.model.saveWords[0] = c.words[0];
        m.model.saveWords[1] = c.words[1];
        std::unique_ptr<ModelGameData> data(CreateModelHandlerGameData(&m.model));
        EXPECT_EQ(data != nullptr, c.created) << c.name;
    }
    std::unique_ptr<ModelGameData> reading(CreateModelHandlerGameData(nullptr));
    EXPECT_NE(reading, nullptr);
}

TEST(ModelHandlerGameData, CapturesAndAppliesTheTriggerWords) {
    TriggeredModel saved(true);
    saved.model.handler->Trigger()->health = 12.0f;
    saved.model.handler->Trigger()->minimumBreakBody = 2.5f;
    ModelHandler::GameData out;
    out.Capture(&saved.model);
    MemoryStream stream;
    ASSERT_TRUE(out.Write(stream));

    stream.SetPosition(0);
    ModelHandler::GameData in;
    ASSERT_TRUE(in.Read(stream));
    TriggeredModel restored(true);
    EXPECT_EQ(in.Apply(&restored.model), &restored.model);
    EXPECT_EQ(restored.model.handler->Trigger()->health, 12.0f);
    EXPECT_EQ(restored.model.handler->Trigger()->minimumBreakBody, 2.5f);

    // Without a trigger the words are 0 and 0, and Apply changes nothing.
    TriggeredModel bare(false);
    ModelHandler::GameData none;
    none.health = 9.0f;
    none.Capture(&bare.model);
    EXPECT_EQ(none.health, 0.0f);
    EXPECT_EQ(none.threshold, 0.0f);
    EXPECT_EQ(in.Apply(&bare.model), &bare.model);
}
