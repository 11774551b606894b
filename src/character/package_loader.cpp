// Loading a character package: the files of one kind in their fixed order,
// the post-load step, the catalog's first-use load and the content services
// through which the data layer sizes and destroys packages.
#include <cmath>
#include <cstring>
#include <new>

#include "character/character_package.h"
#include "model/data/skeleton_view.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/string_array.h"
#include "runtime/base/text_builder.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "runtime/files/path.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"
#include "shell/app/handler_registry.h"

namespace character {

namespace {

constexpr char kScriptFolder[] = "script\\";
constexpr char kScriptMember[] = "script";
constexpr char kWeaponMember[] = "weapon";
constexpr char kEventsMember[] = "events";
constexpr char kHeadJoint[] = "head";

bool Same(TextRef a, TextRef b) {
    // The zero-length case is settled before memcmp, since an empty TextRef may have no data
    // pointer to compare.
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

String Joined(TextRef a, TextRef b) {
    return String::Concat(a, b);
}

String Joined(TextRef a, TextRef b, TextRef c) {
    String text = String::Concat(a, b);
    text.AppendText(c);
    return text;
}

void LogError(const String& text) {
    // A String without data would hand LogLine a null pointer, so an empty text stands in.
    LogLine(kLogError, text.Data() != nullptr ? text.Data() : "");
}

void LogMissing(TextRef what) {
    LogError(Joined(TextRef("missing: "), what));
}

TableCache* Cache() {
    return g_dataContext.tableCache;
}

// A table of the cache that reads as empty when its file is missing.
DataTable* TableOrEmpty(TextRef fileName) {
    TableCache* cache = Cache();
    // The true argument is what makes a missing file read as an empty table; ReadScriptMembers
    // passes false there because it has to report the missing file.
    return cache != nullptr ? cache->GetTable(fileName, true, false) : nullptr;
}

ScriptImage* ImageOf(TextRef fileName) {
    TableCache* cache = Cache();
    // The cast is unchecked, so fileName must name a script image, as the ".script" names built in
    // Load do.
    return cache != nullptr ? static_cast<ScriptImage*>(cache->GetBlob(fileName)) : nullptr;
}

Path FolderOf(TextRef fileName) {
    Path folder(fileName);
    // Drops the last path part: "script\walk" gives "script", and a name of one part gives an
    // empty path.
    if (folder.Count() > 0) folder.SetCount(folder.Count() - 1);
    return folder;
}

// The text of a package-table value: its own, or its first child's.
TextRef ValueText(const TableNode& value) {
    if (value.Count() > 0) return value.ChildAt(0).value.text.View();
    return value.value.text.View();
}

// The image's file name without its folder and extension.
TextRef ImageName(const ScriptImage& image) {
    // Example: for "a\walk.script" start becomes 2 and end becomes 6, giving "walk". The search
    // for the dot runs backwards and stops at start, so a dot in a folder name is not taken for
    // the extension. The result is a view into image.path.
    TextRef path = image.path.View();
    int32_t start = 0;
    for (int32_t i = 0; i < path.length; ++i)
        if (path[i] == '\\' || path[i] == '/') start = i + 1;
    int32_t end = path.length;
    for (int32_t i = path.length - 1; i >= start; --i) {
        if (path[i] == '.') {
            end = i;
            break;
        }
    }
    return TextRef(path.data + start, end - start);
}

// The image's folder, ending with a backslash unless it is empty.
String ImageFolder(const ScriptImage& image) {
    String folder = String::FromRef(image.folder.View());
    // Member names are appended directly to this text, so without the closing backslash folder "a"
    // and name "b" would run together as "ab".
    if (!folder.IsEmpty() && folder[folder.Length() - 1] != '\\') folder.AppendChar('\\');
    return folder;
}

template <typename T>
T* AppendItem(baseArray<T>& array) {
    // The grown slot is default-constructed, so callers get a live object or null. The pointer
    // holds only until the array grows again; links between lists are therefore kept as indices.
    const int at = array.Grow(1);
    return at < 0 ? nullptr : new (&array.data[at]) T();
}

}  // namespace

// Splits the name at both kinds of slash and tests each part. Empty names are refused, and so are
// leading, trailing and doubled slashes, since each of them produces an empty part.
bool StaysInDataFolder(TextRef fileName) {
    if (fileName.length == 0) return false;
    int32_t start = 0;
    // i runs one past the last character so that the final part, which no separator closes, is
    // tested too.
    for (int32_t i = 0; i <= fileName.length; ++i) {
        if (i < fileName.length && fileName[i] != '\\' && fileName[i] != '/') continue;
        const TextRef part(fileName.data + start, i - start);
        // Example: in "a\..\b" the part from 2 to 4 is "..", so the name is refused, while "a..b"
        // is one ordinary part and passes. The colon test refuses names with a drive letter.
        if (part.length == 0 || Same(part, TextRef("..")) || part.FindChar(':') >= 0) return false;
        start = i + 1;
    }
    return true;
}

void CharacterPackage::ReadAnimations() {
    const SkeletonView skeleton = SkeletonView::Of(model);
    const int32_t clipCount = skeleton.ClipCount();
    // The entries are built and indexed from 0, so animations has to be empty before this call;
    // afterwards animations[i] belongs to clip i of the model.
    if (clipCount == 0 || animations.Grow(clipCount) < 0) return;
    // All entries are constructed before the first is filled, because a failed append below
    // returns early and must not leave raw slots in the array.
    for (int32_t i = 0; i < clipCount; ++i) new (&animations.data[i]) PackageAnimation();
    for (int32_t i = 0; i < clipCount; ++i) {
        PackageAnimation& animation = animations[i];
        const TextRef clipName = skeleton.ClipNames().Name(i);
        animation.name = clipName;
        if (const ClipRecord* clip = skeleton.Clip(i)) animation.length = clip->length;
        const int32_t action = skeleton.FindAction(clipName);
        const ActionRecord* record = skeleton.Action(action);
        // A clip without an action of the same name keeps its name and length but has no events.
        if (record == nullptr) continue;
        for (int32_t k = 0; k < record->trackCount; ++k) {
            const ActionTrack* track = skeleton.Track(action, k);
            if (track == nullptr) break;  // past the action-track array
            // Only slot-model and effect-event tracks become timed events; the other kinds are
            // passed by.
            if (track->kind != kTrackSlotModel && track->kind != kTrackEffectEvent) continue;
            // Taken before the append, so it is the index the new event will have.
            const int32_t timed = timedEvents.count;
            TimedEvent* event = AppendItem(timedEvents);
            if (event == nullptr) return;
            // Tracks of all actions share one array, so the event stores the position in that
            // array: firstTrack 10 and k 2 give 12.
            event->modelEvent = record->firstTrack + k;
            AnimationEventSlot* slot = AppendItem(animation.events);
            if (slot == nullptr) return;
            slot->mask = kEventForward | kEventRepeating;
            const double length = animation.length;
            // The phase is the track's time as a fraction of the clip: time 0.5 in a clip of
            // length 2 gives 0.25. A zero, negative or non-finite length gives 0 instead of a
            // division that has no useful result.
            slot->phase =
                length > 0.0 && std::isfinite(length) ? float(double(track->time) / length) : 0.0f;
            // The track's time can itself be non-finite, and a ratio that fits a double can be too
            // large for a float, such as 1e30 over 1e-30. Both cases end as phase 0.
            if (!std::isfinite(slot->phase)) slot->phase = 0.0f;
            slot->timedEvent = timed;
        }
    }
}

// Goes through the imports of each loaded image and collects weapons and events tables. A member
// that cannot be loaded is logged and skipped, so the others still load.
void CharacterPackage::ReadScriptMembers() {
    TableCache* cache = Cache();
    for (int32_t index = 0; index < scriptImages.count; ++index) {
        const ScriptImage* image = scriptImages[index];
        // Null images are skipped without being removed, so index still names the script they came
        // from.
        if (image == nullptr) continue;
        for (int32_t m = 0; m < image->ImportCount(); ++m) {
            const ScriptImport& member = image->Import(m);
            // The importer field holds the kind of member and the module field its name.
            const TextRef type = member.importer.View();
            const TextRef memberName = member.module.View();
            if (Same(type, TextRef(kWeaponMember))) {
                if (const WeaponDefinition* weapon = Rules().LoadWeapon(memberName))
                    weapons.Add(weapon);
                else
                    LogMissing(memberName);
                continue;
            }
            if (!Same(type, TextRef(kEventsMember))) continue;
            const String fileName =
                Joined(ImageFolder(*image).View(), memberName, TextRef(".table"));
            // The name is tested on its own as well, because an empty one would still give a
            // non-empty file name such as ".table".
            if (!StaysInDataFolder(memberName) || !StaysInDataFolder(fileName.View())) {
                LogMissing(memberName);
                continue;
            }
            DataTable* table =
                cache != nullptr ? cache->GetTable(fileName.View(), false, false) : nullptr;
            if (table == nullptr) {
                TextBuilder line;
                line.SetFormat(TextRef("%s %03d: missing %s"));
                // Lines count from 1 in messages.
                line.ArgText(ImageName(*image)).ArgInt(member.line + 1).ArgText(fileName.View());
                String text;
                line.TakeString(text);
                LogError(text);
                continue;
            }
            EventsTable* events = AppendItem(eventsTables);
            if (events == nullptr) continue;
            if (String* name = AppendItem(eventsTableNames)) *name = String::FromRef(memberName);
            // Taken after the append has succeeded, so running out of memory leaves no extra
            // reference on the cached table.
            table->AddRef();
            events->path = fileName;
            events->table = table;
            events->sounds = cache->GetSoundSet(fileName.View());
            events->image = index;
            // Called once the entry's fields are set, and by index, since the reader works from
            // the package's own list.
            ReadEventsTable(eventsTables.count - 1);
        }
    }
}

// Needs model, catalogEntry and characterClass to be set: the clips come from the model, the base
// name from the catalog entry, and the effect table finds its key table through the class.
void CharacterPackage::Load() {
    // 1. The inventory exists from here on, empty until the effect table.
    if (inventory == nullptr) inventory = new (std::nothrow) InventoryDefinition();
    // 2. One animation per model clip, with the clip events of its action.
    ReadAnimations();

    const String base = catalogEntry != nullptr ? catalogEntry->script : String();
    // b views the characters of base, so base must stay alive and unchanged until the end of the
    // method.
    const TextRef b = base.View();
    if (!StaysInDataFolder(b)) {
        // A kind without a script is normal and passes silently; only a name that was given and
        // refused is logged.
        if (!b.IsEmpty()) LogMissing(b);
        scriptImages.Add(nullptr);  // index 0 stays the package's own
        return;
    }
    // 3. Folders: the base's first, then each extra script's.
    baseArray<Path> folders;
    if (Path* folder = AppendItem(folders)) *folder = FolderOf(b);

    // 4. Extra scripts named by the package table for the model's entries.
    StringArray extraScripts;
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".package.table")).View())) {
        const SkeletonView skeleton = SkeletonView::Of(model);
        const TableNode& root = table->root;
        for (int32_t e = 0; e < skeleton.SubElementCount(); ++e) {
            const TextRef entry = skeleton.SubElement(e)->name.View();
            const TableNode* row = nullptr;
            // A row counts only when it has both a child and a name, and the first row with the
            // entry's name wins.
            for (int32_t r = 0; r < root.Count() && r < root.names.count; ++r) {
                if (Same(root.NameAt(r).View(), entry)) {
                    row = &root.ChildAt(r);
                    break;
                }
            }
            if (row == nullptr) continue;
            for (int32_t v = 0; v < row->Count() && v < row->names.count; ++v) {
                if (!Same(row->NameAt(v).View(), TextRef(kScriptMember))) continue;
                const TextRef text = ValueText(row->ChildAt(v));
                // Example: the text "walk" becomes "script\walk", from which "script\walk.script"
                // and "script\walk.action.table" are built further down.
                const String path = Joined(TextRef(kScriptFolder), text);
                if (!StaysInDataFolder(text) || !StaysInDataFolder(path.View())) {
                    LogMissing(text);
                    continue;
                }
                // A script that could not be stored gets no folder either.
                if (extraScripts.Add(path) < 0) continue;
                Path* folder = AppendItem(folders);
                if (folder != nullptr) *folder = FolderOf(path.View());
            }
        }
    }
    // 5. The images: the package's own first, a missing one as null.
    scriptImages.Add(ImageOf(Joined(b, TextRef(".script")).View()));
    // Missing images are added as null here too, so the image of extraScripts[k] sits at index k +
    // 1, behind the package's own.
    for (const String& script : extraScripts)
        scriptImages.Add(ImageOf(Joined(script.View(), TextRef(".script")).View()));
    // 6-9. The effect, matrix, control and animation tables.
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".effect.table")).View()))
        ReadEffectTable(*table);
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".matrix.table")).View()))
        ReadMatrixTable(*table);
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".control.table")).View()))
        ReadControlTable(*table);
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".anim.table")).View()))
        ReadAnimationTable(*table);
    // 10. The state table, whose flag names the events tables use.
    ReadDefinitions(Joined(b, TextRef(".state.table")).View(), folders);
    // 11. Weapons and events tables the images declare.
    ReadScriptMembers();
    // 12. The action tables: the package's own, then each extra script's.
    if (const DataTable* table = TableOrEmpty(Joined(b, TextRef(".action.table")).View()))
        ReadActionTable(*table, 0);
    for (int32_t k = 0; k < extraScripts.count; ++k) {
        const String name = Joined(extraScripts[k].View(), TextRef(".action.table"));
        // k + 1 is the script's position in scriptImages, where index 0 is the package's own
        // image.
        if (const DataTable* table = TableOrEmpty(name.View())) ReadActionTable(*table, k + 1);
    }
}

// Derives joint, sphere and height values from the model alone, so it does not depend on which
// tables were found.
void CharacterPackage::FinishLoad() {
    const SkeletonView skeleton = SkeletonView::Of(model);
    headJoint = skeleton.FindJoint(TextRef(kHeadJoint));
    spheres.count = skeleton.SphereCount();
    // Points at the model's own records and copies nothing, so the model has to outlive its use.
    spheres.records = spheres.count > 0 ? skeleton.Sphere(0) : nullptr;
    // -1 means that the model has no such sphere; CharacterMotionLink gives the same value for a
    // character without a package.
    eyeSphere = secondSphere = highestSphereNumber = -1;
    for (int32_t i = 0; i < spheres.count; ++i) {
        const SphereRecord* sphere = skeleton.Sphere(i);
        // The number is a field of the record and not its index: spheres numbered 3, 7 and 5 give
        // 7. For the flags below the index is stored, and the last sphere carrying a flag wins.
        if (sphere->number > highestSphereNumber) highestSphereNumber = sphere->number;
        if ((sphere->flags & 1) != 0) eyeSphere = i;
        if ((sphere->flags & 2) != 0) secondSphere = i;
    }
    rootHeight = 0.0f;
    headOffset[0] = headOffset[1] = headOffset[2] = 0.0f;
    const SkeletonJoint* root = skeleton.Joint(0);
    // Without a root joint the height and head offset stay at the zeros set above.
    if (root == nullptr) return;
    const float* rootAt = root->rest + 9;  // the translation row
    // The sign is turned: a root translation of -1.2 on this axis gives a height of 1.2.
    rootHeight = -rootAt[1];
    // A model without a head joint keeps a zero offset. Otherwise the offset is the head's
    // translation minus the root's, so root (0, 1, 0) and head (0, 3, 0) give (0, 2, 0).
    if (const SkeletonJoint* head = skeleton.Joint(headJoint)) {
        for (int i = 0; i < 3; ++i) headOffset[i] = head->rest[9 + i] - rootAt[i];
    }
}

// Returns the package kept in the catalog record, loading it on the first request. Null means that
// the catalog, the record, the model or the memory was missing; nothing is stored then, so a later
// call tries again.
CharacterPackage* GetCharacterPackage(int32_t kind) {
    ModelCatalog* catalog = g_dataContext.models;
    CharacterRecord* record = catalog != nullptr ? catalog->Character(kind) : nullptr;
    if (record == nullptr) return nullptr;
    if (record->package != nullptr) return record->package;
    LoadedElement* element = GetModelElement(record->model);
    if (element == nullptr) return nullptr;
    auto* package = new (std::nothrow) CharacterPackage();
    if (package == nullptr) return nullptr;
    package->Init(element);
    package->catalogIndex = kind;
    package->catalogEntry = record;
    // A row without a known type gets the registry's default kind.
    package->characterClass = record->elementClass != nullptr
                                  ? reinterpret_cast<const ModelHandlerType*>(record->elementClass)
                                  : g_handlerRegistry.FindModelType(TextRef());
    const ModelCatalogLists* lists = catalog->Lists();
    // The name list can be shorter than the records, and a kind beyond its end keeps the package's
    // initial name.
    if (kind < lists->characterNames.count) package->name = lists->characterNames[kind];
    package->displayTitle = record->displayTitle;
    package->Load();
    package->FinishLoad();
    // Stored after both load steps, so the record does not hand out a package that is still being
    // filled.
    record->package = package;
    return package;
}

void AddCharacterContentServices(ContentServices* services) {
    // Deletes here, where CharacterPackage is a complete type, so its destructor runs.
    services->destroyCharacterPackage = [](CharacterPackage* package) { delete package; };
    services->characterPackageSize = [](const CharacterPackage* package) -> int64_t {
        // sizeof covers the object itself, and ComputeMemoryUse is added on top of it.
        return int64_t(sizeof(CharacterPackage)) + package->ComputeMemoryUse();
    };
}

}  // namespace character
