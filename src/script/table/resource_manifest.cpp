/*
 * Fills a resource manifest from a parsed table or a compiled table image, and also measures and
 * empties it. Both manifest builders pass their entries to Add, which puts a resource in the name
 * list of its kind and notes its group number in a parallel array; Finish then brings the hashes
 * up to date and adds group records and object slots. The sound and action builders write to the
 * record directly, without Add or Finish. Names, group numbers and slots belong together by index,
 * so their arrays must grow in step.
 */
#include "script/table/resource_manifest.h"

#include <new>

#include "runtime/base/mspace.h"
#include "script/shells/action_definition.h"
#include "script/table/table_node.h"

namespace script {

namespace {

// Constructs the record in the slot Grow hands back; when Grow fails, the group is left out
// without a message. The group keeps a pointer to its manifest, so the manifest must stay at its
// address while it has groups.
void AddGroupRecord(ResourceManifest* record, const String& name, int32_t index) {
    const int at = record->groups.Grow(1);
    if (at < 0) return;
    new (&record->groups[at]) ManifestGroup{record, name, index};
}

void AppendObjectSlots(baseArray<int32_t>& objects, int32_t count) {
    for (int32_t i = 0; i < count; ++i) objects.Add(-1);
}

int64_t NamesSize(const HashedStringArray& names) {
    int64_t size = int64_t(MemBlockSize(names.data)) + int64_t(MemBlockSize(names.hashes));
    for (const String& name : names) size += CountedTextBytes(name);
    return size;
}

template <typename T>
int64_t ArraySize(const baseArray<T>& array) {
    return int64_t(MemBlockSize(array.data));
}

// The payload of an image node, empty for a type that carries none.
String PayloadText(const TableImageNode& node) {
    return String::FromRef(node.Payload());
}

}  // namespace

// Group numbers follow the order in which names first appear: groups a, b, a give 0, 1, 0, and an
// empty group name gives -1. The number is taken before the kind is looked at, so a resource of
// unknown kind is dropped but its group still gets a record in Finish.
void ResourceManifest::Add(ManifestBuilder& builder, const String& resource, const String& group,
                           TextRef kind) {
    const int32_t groupNumber = group.IsEmpty() ? -1 : builder.groups.AddUnique(group);
    ResourceManifest* record = builder.target;
    HashedStringArray* names = nullptr;
    baseArray<int32_t>* groupIndex = nullptr;
    const String kindText = String::FromRef(kind);
    if (kindText.Equals(kManifestKindModel)) {
        names = &record->modelNames;
        groupIndex = &record->modelGroups;
    } else if (kindText.Equals(kManifestKindCharacter)) {
        names = &record->characterNames;
        groupIndex = &record->characterGroups;
    } else if (kindText.Equals(kManifestKindSound)) {
        names = &record->soundNames;
        groupIndex = &record->soundGroups;
    } else if (kindText.Equals(kManifestKindImage)) {
        names = &record->imageNames;
        groupIndex = &record->imageGroups;
    } else if (kindText.Equals(kManifestKindScript)) {
        names = &record->scriptNames;
        groupIndex = &record->scriptGroups;
    } else if (kindText.Equals(kManifestKindTextImage)) {
        names = &record->textImageNames;
    } else {
        return;
    }
    // A name that could not be added must not leave a group number behind, or later numbers would
    // sit beside the wrong names.
    if (names->Add(resource) < 0) return;
    if (groupIndex != nullptr) groupIndex->Add(groupNumber);
}

void ResourceManifest::Build(ResourceManifest* record, DataTable& table) {
    ManifestBuilder builder;
    builder.target = record;
    const TableNode& root = table.root;
    for (int r = 0; r < root.Count(); ++r) {
        const TableNode& row = root.ChildAt(r);
        const String& kind = root.NameAt(r);
        for (int c = 0; c < row.Count(); ++c) {
            const TableNode& cell = row.ChildAt(c);
            if (cell.Count() == 0) continue;
            Add(builder, cell.ChildAt(0).value.text, row.NameAt(c), kind.View());
        }
    }
    Finish(builder);
}

// The kind is carried from entry to entry: a type value applies to the groups after it until the
// next one. Entries type=A, g1, g2, type=B, g3 put g1 and g2 under A and g3 under B, so the order
// of children matters.
void ResourceManifest::BuildFromImage(ResourceManifest* record, const TableImageNode& node) {
    ManifestBuilder builder;
    builder.target = record;
    String kind;
    // Only a group node has children; a value's child fields are not checked.
    const uint32_t count = node.type == kScriptEmpty ? node.children.count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const TableImageNode& child = node.children[i];
        const StrRef& childName = node.names[i];
        if (child.type != kScriptEmpty) {
            if (childName.Equals(TextRef(kManifestTypeName))) kind = PayloadText(child);
            continue;
        }
        if (child.children.count == 0) continue;
        const String group = String::FromRef(childName.View());
        const String resource = PayloadText(child.children[0]);
        Add(builder, resource, group, kind.View());
    }
    Finish(builder);
}

// Runs once per build, after the last Add. Slots are appended for the full name count, so a record
// with 3 names and already 3 slots would end up with 6; the slot arrays must be empty on entry.
void ResourceManifest::Finish(ManifestBuilder& builder) {
    ResourceManifest* record = builder.target;
    HashedStringArray* kinds[] = {&record->modelNames,     &record->characterNames,
                                  &record->soundNames,     &record->imageNames,
                                  &record->textImageNames, &record->scriptNames};
    for (HashedStringArray* names : kinds) {
        if (names->hashedCount != names->count) names->Rehash(true);
    }
    for (int i = 0; i < builder.groups.count; ++i) AddGroupRecord(record, builder.groups[i], i);
    AppendObjectSlots(record->modelObjects, record->modelNames.count);
    AppendObjectSlots(record->characterObjects, record->characterNames.count);
    AppendObjectSlots(record->imageObjects, record->imageNames.count);
    AppendObjectSlots(record->textImageObjects, record->textImageNames.count);
    AppendObjectSlots(record->scriptObjects, record->scriptNames.count);
}

void ResourceManifest::Release(ResourceManifest* record) {
    // The array holds plain pointers, so the use that ActionSet::Build took on each definition has
    // to be given back before the array is cleared.
    for (ActionDefinition* definition : record->actionDefinitions)
        ActionDefinition::Release(definition);
    record->actionDefinitions.clear();
    record->name.Release();
    baseArray<int32_t>* arrays[] = {
        &record->modelGroups,  &record->characterGroups,  &record->soundGroups,
        &record->actionGroups, &record->imageGroups,      &record->scriptGroups,
        &record->modelObjects, &record->characterObjects, &record->spareObjects,
        &record->imageObjects, &record->textImageObjects, &record->scriptObjects};
    for (baseArray<int32_t>* array : arrays) array->clear();
    record->groups.clear();
    HashedStringArray* lists[] = {
        &record->modelNames,     &record->characterNames, &record->soundNames, &record->imageNames,
        &record->textImageNames, &record->scriptNames,    &record->actionNames};
    for (HashedStringArray* names : lists) names->Clear();
}

// Counts the memory blocks held by the record, not the record itself, and of the action
// definitions only the pointer array. The sum is kept in 64 bits and capped at INT32_MAX instead
// of wrapping.
int32_t ResourceManifest::MemorySize(const ResourceManifest* record) {
    int64_t size = CountedTextBytes(record->name);
    const HashedStringArray* lists[] = {
        &record->modelNames,     &record->characterNames, &record->soundNames, &record->imageNames,
        &record->textImageNames, &record->scriptNames,    &record->actionNames};
    for (const HashedStringArray* names : lists) size += NamesSize(*names);
    size += ArraySize(record->groups);
    for (const ManifestGroup& group : record->groups) size += CountedTextBytes(group.name);
    const baseArray<int32_t>* arrays[] = {
        &record->modelGroups,  &record->characterGroups,  &record->soundGroups,
        &record->actionGroups, &record->imageGroups,      &record->scriptGroups,
        &record->modelObjects, &record->characterObjects, &record->spareObjects,
        &record->imageObjects, &record->textImageObjects, &record->scriptObjects};
    for (const baseArray<int32_t>* array : arrays) size += ArraySize(*array);
    size += ArraySize(record->actionDefinitions);
    return size > INT32_MAX ? INT32_MAX : int32_t(size);
}

// A sound already listed is skipped; a new one gets a nameless group of its own, numbered from the
// current group count. With no groups before, sounds a, b, a give names a, b and group numbers 0,
// 1.
void SoundSet::Build(ResourceManifest* record, DataTable& table) {
    const TableNode& root = table.root;
    for (const TableNode& first : root.children) {
        for (const TableNode& second : first.children) {
            for (int i = 0; i < second.Count(); ++i) {
                if (!second.NameAt(i).Equals(kSoundSetNodeName)) continue;
                const String& sound = second.ChildAt(i).value.text;
                if (record->soundNames.Find(sound.View()) >= 0) continue;
                const int32_t index = record->groups.count;
                AddGroupRecord(record, String(), index);
                record->soundGroups.Add(index);
                record->soundNames.Add(sound);
            }
        }
    }
}

void ActionSet::Build(ResourceManifest* record, DataTable& table) {
    const TableNode& root = table.root;
    for (int r = 0; r < root.Count(); ++r) {
        auto* definition = new (std::nothrow) ActionDefinition();
        if (definition == nullptr) continue;
        definition->useCount = 1;
        definition->name = root.NameAt(r);
        ParseActionDefinition(definition, root.ChildAt(r));
        if (record->actionDefinitions.Add(definition) < 0) {
            ActionDefinition::Release(definition);
            continue;
        }
        // Added only once the definition is stored, so a row skipped above leaves no name, and
        // names and definitions keep the same index.
        record->actionNames.Add(root.NameAt(r));
    }
    for (int i = 0; i < record->actionNames.count; ++i) {
        AddGroupRecord(record, record->actionNames[i], i);
        record->actionGroups.Add(i);
    }
}

}  // namespace script
