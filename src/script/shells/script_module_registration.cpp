/*
 * Keeps a constant table of registration steps and, under the same index, an array of callbacks
 * that subsystems may install. SetScriptModuleRegistration finds a step by name and stores its
 * callback; RegisterScriptModules later walks the steps in order, so a callback counts only if it
 * was installed before that walk. Where the callback is null, the step's classes are registered
 * with code and name alone and its named modules are made empty. The first three steps are served
 * by direct calls into the core library and do not consult the callbacks.
 */
#include "script/shells/script_module_registration.h"

#include <cstring>

#include "script/library/builtin_functions.h"
#include "script/shells/script_shell.h"
#include "script/vm/script_object_class.h"

namespace script {

namespace {

// The counts describe finished tables and do not steer the registration below, which reads only
// the module names. They add up to the header's totals: 10 + 122 + 10 = 142 for the three core
// steps, and 1012 over the whole step table.
constexpr ScriptStepTable kGlobal10[] = {{"", 10}};
constexpr ScriptStepTable kGlobal122[] = {{"", 122}};
constexpr ScriptStepTable kGlobal2[] = {{"", 2}};
constexpr ScriptStepTable kGlobal54[] = {{"", 54}};
constexpr ScriptStepTable kGlobal15[] = {{"", 15}};
constexpr ScriptStepTable kGlobal5[] = {{"", 5}};
constexpr ScriptStepTable kGlobal12[] = {{"", 12}};
constexpr ScriptStepTable kModelTables[] = {{"", 37}, {"", 29}, {"", 21}};
constexpr ScriptStepTable kGlobal130[] = {{"", 130}};
constexpr ScriptStepTable kRandom7[] = {{"random", 7}};
constexpr ScriptStepTable kGlobal74[] = {{"", 74}};
constexpr ScriptStepTable kGlobal32[] = {{"", 32}};
constexpr ScriptStepTable kGlobal43[] = {{"", 43}};
constexpr ScriptStepTable kGlobal18[] = {{"", 18}};
constexpr ScriptStepTable kGlobal17[] = {{"", 17}};
constexpr ScriptStepTable kUiTables[] = {{"", 226}, {"", 9}};
// Without a callback this step creates five empty modules, one per name, while kUiTables above
// creates none because both its tables belong to the global module.
constexpr ScriptStepTable kServiceTables[] = {
    {"purchase", 17}, {"server", 11}, {"notifications", 2}, {"facebook", 10}, {"playhaven", 2}};
constexpr ScriptStepTable kLocation2[] = {{"location", 2}};
constexpr ScriptStepTable kDigger68[] = {{"digger", 68}};

constexpr ScriptStepClass kCoreClasses[] = {
    {0x10000, "script"}, {0x20000, "commandState"}, {0x30000, "slice"}, {0x40000, "object"}};
constexpr ScriptStepClass kObjectSymbolClasses[] = {{0xE0000, "objectSymbol"}};
// The order within a list is the order of registration, not of the type codes: here 0x190000 goes
// in before 0x180000.
constexpr ScriptStepClass kSoundClasses[] = {
    {0x190000, "sound"}, {0x180000, "soundChannel"}, {0x1B0000, "soundSource"}};
constexpr ScriptStepClass kGeneratorClasses[] = {{0x1C0000, "generator"}};
constexpr ScriptStepClass kCounterClasses[] = {{0x1E0000, "counter"}};
constexpr ScriptStepClass kTriggerClasses[] = {{0x1D0000, "trigger"}};
constexpr ScriptStepClass kModelClasses[] = {{0x110000, "model"}, {0x100000, "link"}};
constexpr ScriptStepClass kCharacterClasses[] = {{0xF0000, "character"}, {0x120000, "effect"}};
constexpr ScriptStepClass kRandomClasses[] = {{0x240000, "randomGenerator"}};
constexpr ScriptStepClass kActionClasses[] = {{0x200000, "action"}};
constexpr ScriptStepClass kSceneClasses[] = {
    {0x220000, "scene"}, {0x230000, "sceneManager"}, {0x210000, "logicTrigger"}};
constexpr ScriptStepClass kBlenderClasses[] = {{0x1F0000, "blender"}};
constexpr ScriptStepClass kUiClasses[] = {{0x130000, "control"},
                                          {0x140000, "screen"},
                                          {0x150000, "textTable"},
                                          {0x160000, "image"},
                                          {0x170000, "controlBox"}};

// The counts come from sizeof, so both arguments must be real arrays and not pointers. For the
// model step this gives 2 classes and 3 tables.
#define STEP(name, classes, tables)                                           \
    {                                                                         \
        name, classes, int32_t(sizeof(classes) / sizeof(classes[0])), tables, \
            int32_t(sizeof(tables) / sizeof(tables[0]))                       \
    }
// A step without classes has no array to measure, so it stores null with a count of 0 and loops
// over its classes end at once.
#define STEP_NO_CLASS(name, tables) \
    { name, nullptr, 0, tables, int32_t(sizeof(tables) / sizeof(tables[0])) }

// The position of a step is its index in g_registrations too, and the core library must fill the
// first kCoreLibrarySteps places. An entry removed without lowering kScriptModuleStepCount would
// leave a null name at the end, which the strlen in FindScriptModuleStep cannot take.
const ScriptModuleStep kSteps[kScriptModuleStepCount] = {
    STEP_NO_CLASS("RegisterDebugFunctions", kGlobal10),
    STEP("RegisterCoreFunctions", kCoreClasses, kGlobal122),
    STEP_NO_CLASS("RegisterTableFunctions", kGlobal10),
    STEP("RegisterObjectSymbolType", kObjectSymbolClasses, kGlobal2),
    STEP("RegisterSoundScript", kSoundClasses, kGlobal54),
    STEP("RegisterGeneratorType", kGeneratorClasses, kGlobal15),
    STEP("RegisterCounterType", kCounterClasses, kGlobal5),
    STEP("RegisterTriggerType", kTriggerClasses, kGlobal12),
    STEP("RegisterModelTypes", kModelClasses, kModelTables),
    STEP("RegisterCharacterModule", kCharacterClasses, kGlobal130),
    STEP_NO_CLASS("RegisterDateFunctions", kGlobal12),
    STEP("RegisterRandomGeneratorType", kRandomClasses, kRandom7),
    STEP_NO_CLASS("RegisterSetupFunctions", kGlobal74),
    STEP_NO_CLASS("RegisterNetworkModule", kGlobal15),
    STEP("RegisterActionScriptModule", kActionClasses, kGlobal32),
    STEP("RegisterSceneTypes", kSceneClasses, kGlobal43),
    STEP_NO_CLASS("RegisterMissionFunctions", kGlobal18),
    STEP("RegisterBlenderScriptModule", kBlenderClasses, kGlobal17),
    STEP("RegisterUiScriptTypes", kUiClasses, kUiTables),
    STEP_NO_CLASS("RegisterServiceModules", kServiceTables),
    STEP_NO_CLASS("RegisterInputScriptFunctions", kLocation2),
    STEP_NO_CLASS("RegisterDiggerModule", kDigger68),
};

#undef STEP
#undef STEP_NO_CLASS

// Null means the fallback is used. The array belongs to the program, not to one shell, so an
// installed callback serves every later RegisterScriptModules call.
ScriptModuleRegistration g_registrations[kScriptModuleStepCount] = {};

// The class records of steps whose subsystem has not installed its own:
// code and name only (the records must outlive the class table).
constexpr int32_t kMaxStepClasses = 32;
ScriptObjectClass g_nameOnlyClasses[kMaxStepClasses];

// The counter used runs on across steps, so no two classes of one walk share a record:
// objectSymbol takes record 0 and the three sound classes take 1 to 3. The steps after the core
// library list 22 classes, which fit in the 32 records; classes beyond the limit would be passed
// over without a message.
void RegisterNameOnlyClasses(const ScriptModuleStep& step, int32_t* used) {
    for (int32_t i = 0; i < step.classCount && *used < kMaxStepClasses; ++i) {
        ScriptObjectClass& record = g_nameOnlyClasses[(*used)++];
        // A new walk starts again at record 0, so whatever an earlier walk left in the record is
        // cleared first.
        record = ScriptObjectClass{};
        record.typeCode = step.classes[i].typeCode;
        record.name = step.classes[i].name;
        RegisterScriptObjectClass(&record);
    }
}

void RegisterEmptyModules(Shell& shell, const ScriptModuleStep& step) {
    for (int32_t i = 0; i < step.tableCount; ++i) {
        const char* module = step.tables[i].module;
        // An empty name stands for the global module, which needs no placeholder.
        if (module[0] != 0) shell.RegisterFunctions(TextRef(module), nullptr, 0);
    }
}

}  // namespace

// The index is not checked; it must lie in 0 to kScriptModuleStepCount - 1.
const ScriptModuleStep& ScriptModuleStepAt(int32_t index) {
    return kSteps[index];
}

int32_t FindScriptModuleStep(TextRef name) {
    for (int32_t i = 0; i < kScriptModuleStepCount; ++i) {
        // Comparing lengths first keeps memcmp inside both texts and stops a mere prefix from
        // matching. "RegisterSoundScript" gives index 4.
        if (strlen(kSteps[i].name) == size_t(name.length) &&
            memcmp(kSteps[i].name, name.data, size_t(name.length)) == 0)
            return i;
    }
    return -1;
}

bool SetScriptModuleRegistration(TextRef stepName, ScriptModuleRegistration registration) {
    const int32_t step = FindScriptModuleStep(stepName);
    // One comparison covers both refusals: -1 for an unknown name and 0 to 2 for the core
    // library's steps.
    if (step < kCoreLibrarySteps) return false;
    g_registrations[step] = registration;
    return true;
}

void RegisterScriptModules(Shell& shell) {
    // The core library's three tables in their order, its four classes first.
    RegisterCoreScriptClasses();
    RegisterBuiltinFunctions(shell.Natives());
    int32_t used = 0;
    for (int32_t i = kCoreLibrarySteps; i < kScriptModuleStepCount; ++i) {
        if (g_registrations[i] != nullptr) {
            g_registrations[i](shell);
            // An installed callback replaces the whole fallback, so it has to register the step's
            // classes as well as its functions.
            continue;
        }
        RegisterNameOnlyClasses(kSteps[i], &used);
        RegisterEmptyModules(shell, kSteps[i]);
    }
}

}  // namespace script
