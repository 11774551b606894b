/*
 * Loads the model catalog block and, on demand, the element and shared blocks it names, and ties
 * them together with run-time links. Each block is checked and has its stored run-time words
 * cleared before links are written into it. An element's references are linked into the list of
 * the SharedEntry they name, so that loading or reloading shared data can find and rebind its
 * users. Names and records are parallel arrays joined by index, and an unload empties a record
 * without moving the others. The table loaders add characters and scripts, and Release takes it
 * all down, users before what they use.
 */
#include "runtime/content/model_catalog.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_data.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"

namespace runtime {

namespace {

// Goes before character script names and table names; a table name also gets ".table", a
// character's script gets no extension here.
constexpr char kScriptFolderPrefix[] = "script\\";
// With the script extension, the cell text "lamp" of an element table becomes
// script\elements\model\lamp.script.
constexpr char kElementScriptPrefix[] = "script\\elements\\model\\";
constexpr char kScriptExtension[] = ".script";
constexpr char kTableExtension[] = ".table";
// The value used when a character has no init text; kCellInit has the same letters but is the name
// of the column.
constexpr char kDefaultInit[] = "init";
constexpr char kCharactersFolder[] = "characters\\";
constexpr char kScenesFolder[] = "scenes\\";
constexpr char kElementsFolder[] = "elements\\";
// Cell names of the characters table and the element script tables.
constexpr char kCellModel[] = "model";
constexpr char kCellScript[] = "script";
constexpr char kCellInit[] = "init";
constexpr char kCellDisplayTitle[] = "display_title";
constexpr char kCellType[] = "type";

bool Same(TextRef a, const char* b) {
    // The lengths are compared first, so memcmp reads only bytes that both texts have. The match
    // is case-sensitive.
    const TextRef other(b);
    return a.length == other.length && memcmp(a.data, other.data, size_t(a.length)) == 0;
}

bool StartsWith(TextRef text, const char* prefix) {
    const TextRef p(prefix);
    return text.length >= p.length && memcmp(text.data, p.data, size_t(p.length)) == 0;
}

String Concat(TextRef a, TextRef b) {
    return String::Concat(a, b);
}

String Concat3(TextRef a, TextRef b, TextRef c) {
    String text = String::Concat(a, b);
    text.AppendText(c);
    return text;
}

// A path under the data folder: name with extension appended.
Path DataPath(TextRef name, const char* extension) {
    // The joined name is built under the thread's own heap even when the caller has switched to
    // another one, as LoadElement has when it gets to LoadShared.
    HeapScope scope(ThreadOwnHeap());
    return Path::CombineString(g_projectFolders.dataFolder, Concat(name, TextRef(extension)));
}

void LogFailed(TextRef name) {
    TextBuilder line;
    line.SetFormat("failed: %s");
    line.ArgText(name);
    LogLine(kLogError, line.Data());
}

ElementClass* FindClass(TextRef name) {
    // Null means either that no lookup service is installed or that the service gave no class;
    // callers cannot tell the two apart.
    return Content().findElementClass != nullptr ? Content().findElementClass(name) : nullptr;
}

// The 20-byte record that an attachment names in a shared block; null when
// its slot or record is outside the block's tables.
CurveBlock* AttachedRecord(const SharedBlock* data, const ClipRecord& attachment) {
    // The sign is tested before the cast to unsigned. With 3 slots, 0 to 2 pass and -1 or 3 gives
    // null.
    if (data == nullptr || attachment.slot < 0 ||
        static_cast<uint32_t>(attachment.slot) >= data->slots.count)
        return nullptr;
    const auto* table = data->slots[static_cast<uint32_t>(attachment.slot)].Get<const uint8_t>();
    if (table == nullptr) return nullptr;
    // The record array's header sits 4 bytes into the table, the same place that
    // SharedBlock::Check tests.
    const auto& records = *reinterpret_cast<const RelArray<CurveBlock>*>(table + 4);
    if (attachment.record < 0 || static_cast<uint32_t>(attachment.record) >= records.count)
        return nullptr;
    // The result points into the shared block, so it dies with that block; LoadShared binds again
    // after replacing one.
    return &records[static_cast<uint32_t>(attachment.record)];
}

// Points every attachment of the block whose reference belongs to entry at
// the record it names in the entry's data (null without data).
void BindShared(ModelData* block, SharedEntry* entry) {
    SkeletonData* table = block != nullptr ? block->Skeleton() : nullptr;
    if (table == nullptr) return;
    for (ClipRecord& attachment : table->clips) {
        // The attachment picks a reference of its own skeleton, and that reference's owner tells
        // which entry supplies the record. Attachments of other entries are left alone, so a block
        // that uses several shared elements can be bound one entry at a time.
        const SubElementRef& ref = table->subElements[static_cast<uint32_t>(attachment.source)];
        if (ref.owner.Get() != entry) continue;
        CurveBlock* record = AttachedRecord(entry->data, attachment);
        // An attachment that already points at the right record keeps the handle it has.
        if (attachment.bound.Get() != record) attachment.bound.Set(record);
    }
}

// Takes one reference out of its entry's singly linked list. There is no back link, so the
// predecessor is found by walking from the head: with A, B, C in the list, removing B makes A's
// next C. A reference that has an owner but is not in the list is allowed; the walk then changes
// nothing.
void Unlink(SubElementRef* ref) {
    SharedEntry* entry = ref->owner.Get();
    if (entry != nullptr) {
        if (entry->head == ref) {
            entry->head = ref->next.Get();
        } else {
            for (SubElementRef* at = entry->head; at != nullptr; at = at->next.Get()) {
                if (at->next.Get() == ref) {
                    at->next.Set(ref->next.Get());
                    break;
                }
            }
        }
    }
    // Both words are cleared in every case, so a second call finds no owner and leaves the lists
    // as they are.
    ref->owner.Clear();
    ref->next.Clear();
}

// Takes the block's references out of their entries' lists.
void UnlinkReferences(ModelData* block) {
    // Must run before the block is freed: the references are stored inside the block, and an
    // entry's list would otherwise lead into released memory.
    if (SkeletonData* table = block->Skeleton())
        for (SubElementRef& ref : table->subElements) Unlink(&ref);
}

// Null when the list item is empty, which SharedBlock::Check accepts; callers have to test for it.
ModelData* InnerBlock(const SharedBlock* data, uint32_t i) {
    return data->blocks[i].Get<ModelData>();
}

// Forgets a shared block: its inner blocks' links and its own run-time word.
void FreeSharedData(SharedBlock* data) {
    if (data == nullptr) return;
    // The inner blocks are part of this one allocation, so each is unlinked and released in place
    // and only the whole block is freed at the end.
    for (uint32_t i = 0; i < data->blocks.count; ++i) {
        if (ModelData* inner = InnerBlock(data, i)) {
            UnlinkReferences(inner);
            model_block::ReleaseRunTime(inner);
        }
    }
    data->entry.Clear();
    MemFree(data);
}

// The list must own its items and they must come from new. Null items are allowed, since delete
// ignores them.
template <typename T>
void FreeAll(baseArray<T*>& list) {
    for (T* item : list) delete item;
    list.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

String ContentFolderPath(TextRef name) {
    // characters\hero and scenes\yard stay as they are, while lamp becomes elements\lamp. The
    // prefix includes the backslash, so a name such as charactersheet still goes under elements.
    if (StartsWith(name, kCharactersFolder) || StartsWith(name, kScenesFolder))
        return String::FromRef(name);
    return Concat(TextRef(kElementsFolder), name);
}

// hero becomes characters\hero, and a name that already has the folder is not given it twice.
// Unlike ContentFolderPath, a scenes name gets the characters folder too.
String CharacterFolderPath(TextRef name) {
    if (StartsWith(name, kCharactersFolder)) return String::FromRef(name);
    return Concat(TextRef(kCharactersFolder), name);
}

// Cuts the folder part and the last extension off a name. For props\lamp.old.mdl the start is 6
// and the last dot is at 14, which leaves the 8 characters lamp.old. The result points into the
// caller's characters and is not zero-terminated at its end, so it must not outlive them.
TextRef BaseNameRef(TextRef component) {
    int32_t start = 0;
    int32_t end = component.length;
    for (int32_t i = component.length - 1; i >= 0; --i) {
        if (component.data[i] == '\\') {
            start = i + 1;
            break;
        }
    }
    // The search stops at start, so a dot in a folder name is not taken for an extension. Without
    // a dot the end stays at the full length.
    for (int32_t i = component.length - 1; i >= start; --i) {
        if (component.data[i] == '.') {
            end = i;
            break;
        }
    }
    return TextRef(component.data + start, end - start);
}

// ---------------------------------------------------------------------------
// Blocks

namespace {

// Loading writes run-time words into the inner blocks of a shared block and
// into its own entry word. Each inner block must lie past the header, apart
// from the block and slot lists and the slots' tables, and apart from every
// other inner block (one listed twice is the same block), or a write would
// change what was checked.
bool InnerBlocksApart(const SharedBlock* shared) {
    // Each inner block's own size gives its span, so the caller must have checked those sizes
    // against the shared block first.
    std::vector<ByteSpan> inner;
    for (const RelOffset& offset : shared->blocks)
        if (const auto* block = offset.Get<const ModelData>())
            inner.push_back(SpanAt(block, block->size));
    if (inner.empty()) return true;
    std::sort(inner.begin(), inner.end(),
              [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
    // After sorting by start, comparing neighbours is enough. Spans 100 to 200 and 200 to 300 only
    // touch and pass; a second span starting at 150 fails.
    for (size_t i = 1; i < inner.size(); ++i) {
        const bool same = inner[i].begin == inner[i - 1].begin;
        if (!same && inner[i].begin < inner[i - 1].end) return false;
    }
    // The first inner block that ends past begin overlaps [begin, end) when
    // it starts before end.
    const auto overlaps = [&inner](uintptr_t begin, uintptr_t end) {
        // The binary search by end works because spans that passed the loop above have ends in
        // rising order as well. For that reason this helper must not be used before the loop.
        const auto at = std::upper_bound(inner.begin(), inner.end(), begin,
                                         [](uintptr_t p, const ByteSpan& s) { return p < s.end; });
        return at != inner.end() && at->begin < end;
    };
    const auto start = reinterpret_cast<uintptr_t>(shared);
    if (overlaps(start, start + sizeof(SharedBlock))) return false;
    if (shared->blocks.count > 0 && overlaps(reinterpret_cast<uintptr_t>(shared->blocks.begin()),
                                             reinterpret_cast<uintptr_t>(shared->blocks.end())))
        return false;
    if (shared->slots.count > 0 && overlaps(reinterpret_cast<uintptr_t>(shared->slots.begin()),
                                            reinterpret_cast<uintptr_t>(shared->slots.end())))
        return false;
    for (const RelOffset& offset : shared->slots) {
        const auto* table = offset.Get<const uint8_t>();
        // Twelve bytes are the fixed part of a slot's table: 4 bytes, then the 8-byte header of
        // its record array.
        if (table != nullptr &&
            overlaps(reinterpret_cast<uintptr_t>(table), reinterpret_cast<uintptr_t>(table) + 12))
            return false;
    }
    return true;
}

// Loading writes run-time words into the type records (their table row,
// class and script). The records must lie past the header and apart from the
// lists the checks follow: the per-element type list, both name indexes'
// name and hash lists and the script table list.
// The element groups and texture switches of a type record: inside the
// block, one state byte per group part and one slot per choice, and every record and name list the
// views follow apart from the type records (whose run-time words loading writes).
bool TypeRecordFits(const BlockBounds& bounds, const ModelTypeRecord& type, ByteSpan types) {
    // The arrays are bounded before the loops walk them, and they must not overlap the type
    // records, whose words change after this check.
    if (!bounds.CheckArray(type.groups) || !bounds.CheckArray(type.textureSwitches) ||
        types.Overlaps(SpanOf(type.groups)) || types.Overlaps(SpanOf(type.textureSwitches)))
        return false;
    for (const ElementGroup& group : type.groups) {
        // A group with parts must have its state bytes. A null offset is tested for separately,
        // because the bounds check alone is not relied on to refuse it.
        const uint32_t parts = group.parts.names.count;
        if (!bounds.CheckText(group.name) || !bounds.CheckTexts(group.parts.names) ||
            types.Overlaps(SpanOf(group.parts.names)) || (parts > 0 && group.states.IsNull()) ||
            !bounds.CheckOffset(group.states, parts, false))
            return false;
    }
    for (const TextureSwitch& choice : type.textureSwitches) {
        const uint32_t choices = choice.choices.names.count;
        if (!bounds.CheckText(choice.name) || !bounds.CheckTexts(choice.choices.names) ||
            types.Overlaps(SpanOf(choice.choices.names)) ||
            (choices > 0 && choice.choiceSlots.IsNull()) ||
            !bounds.CheckOffset(choice.choiceSlots, uint64_t{4} * choices, true))
            return false;
    }
    return true;
}

// The texture switches of a type name texture slots the element's block has.
bool SwitchesFit(const ModelTypeRecord* type, const ModelData* block) {
    // Without a type record there are no switches to test. Otherwise this relies on TypeRecordFits
    // having bounded the choice lists, since they are read here without further checks.
    if (type == nullptr) return true;
    const uint32_t slots = block->textureSlots.count;
    for (const TextureSwitch& choice : type->textureSwitches) {
        // With 4 texture slots the values 0 to 3 pass, for the switch's own slot and for each slot
        // its choices name.
        if (choice.slot < 0 || static_cast<uint32_t>(choice.slot) >= slots) return false;
        const auto* choiceSlots = choice.choiceSlots.Get<const int32_t>();
        for (uint32_t k = 0; k < choice.choices.names.count; ++k)
            if (choiceSlots[k] < 0 || static_cast<uint32_t>(choiceSlots[k]) >= slots) return false;
    }
    return true;
}

bool TypesApart(const ModelCatalog* catalog) {
    // With no type records, loading has no row, class or script words to write, so there is
    // nothing to keep apart.
    if (catalog->types.count == 0) return true;
    const ByteSpan types = SpanOf(catalog->types);
    const auto namesApart = [&types](const NameIndex& index) {
        return !types.Overlaps(SpanAt(index.Names(), uint64_t{sizeof(StrRef)} * index.count)) &&
               !types.Overlaps(SpanAt(index.Hashes(), uint64_t{sizeof(uint32_t)} * index.count));
    };
    return PastHeader(catalog, kModelCatalogHeaderSize, catalog->types.Items(),
                      catalog->types.count) &&
           !types.Overlaps(SpanOf(catalog->elementTypes)) && namesApart(catalog->typeNames) &&
           namesApart(catalog->elementNames) && !types.Overlaps(SpanOf(catalog->scriptTables));
}

}  // namespace

// Checks from the outside in: the two lists, then each inner block, then the slots' tables, and
// last the overlaps. Each stage reads only through offsets that an earlier stage has bounded, so
// the order matters.
bool SharedBlock::Check(const void* block, uint32_t size) {
    if (size < sizeof(SharedBlock)) return false;
    const BlockBounds bounds(block, size);
    const auto* shared = static_cast<const SharedBlock*>(block);
    if (!bounds.CheckArray(shared->blocks) || !bounds.CheckArray(shared->slots)) return false;
    for (const RelOffset& offset : shared->blocks) {
        // The fixed header must be inside the block before inner->size can be read; the next test
        // then uses that size for the whole inner block.
        if (!bounds.CheckOffset(offset, kModelDataHeaderSize, true)) return false;
        const auto* inner = offset.Get<const ModelData>();
        if (inner == nullptr) continue;
        if (!bounds.Contains(inner, inner->size) || !ModelData::Check(inner, inner->size))
            return false;
    }
    // Loading writes the header's entry word: the lists and the slots'
    // tables lie past the header.
    constexpr uint32_t kHeader = sizeof(SharedBlock);
    if (!PastHeader(block, kHeader, shared->blocks.Items(), shared->blocks.count) ||
        !PastHeader(block, kHeader, shared->slots.Items(), shared->slots.count))
        return false;
    for (const RelOffset& offset : shared->slots) {
        if (!bounds.CheckOffset(offset, 12, true)) return false;
        const auto* table = offset.Get<const uint8_t>();
        if (table == nullptr) continue;
        // A count of 1 is passed because only the start of the table is in question: if that lies
        // past the header, so does the rest.
        if (!PastHeader(block, kHeader, table, 1) ||
            !bounds.CheckArray(table + 4, sizeof(CurveBlock)))
            return false;
    }
    return InnerBlocksApart(shared);
}

bool ModelCatalog::CheckBlock(const void* block, uint32_t size) {
    if (size < kModelCatalogHeaderSize) return false;
    const BlockBounds bounds(block, size);
    const auto* catalog = static_cast<const ModelCatalog*>(block);
    if (!bounds.CheckArray(catalog->types) || !bounds.CheckArray(catalog->elementTypes) ||
        !bounds.CheckNameIndex(catalog->typeNames) ||
        !bounds.CheckNameIndex(catalog->elementNames) || !bounds.CheckTexts(catalog->scriptTables))
        return false;
    // TypeRecordByName uses a position in typeNames as an index into types. With 5 names and 4
    // records the last name would lead to index 4, past the end.
    if (catalog->typeNames.count > catalog->types.count) return false;
    const ModelTypeRecord* types = catalog->types.Items();
    for (const RelOffset& offset : catalog->elementTypes) {
        // The pointer is only compared until it is known to match a record, so the offset needs no
        // bounds check of its own.
        const auto* type = offset.Get<const ModelTypeRecord>();
        if (type == nullptr) continue;
        // It must be one of the block's own type records.
        const auto at = reinterpret_cast<uintptr_t>(type) - reinterpret_cast<uintptr_t>(types);
        // The test type < types covers the case where the unsigned difference has wrapped. The
        // remainder must be 0, or the pointer would lead into the middle of a record; the quotient
        // is the record's index.
        if (types == nullptr || type < types || at % sizeof(ModelTypeRecord) != 0 ||
            at / sizeof(ModelTypeRecord) >= catalog->types.count)
            return false;
    }
    for (const ModelTypeRecord& type : catalog->types)
        if (!TypeRecordFits(bounds, type, SpanOf(catalog->types))) return false;
    // -1 means that the type has no script table. Other values become an index into scriptTables,
    // so they must be in its range.
    for (const ModelTypeRecord& type : catalog->types)
        if (type.scriptTable != -1 &&
            (type.scriptTable < 0 ||
             static_cast<uint32_t>(type.scriptTable) >= catalog->scriptTables.count))
            return false;
    // Loading clears the header's run-time words and then writes them: the
    // lists the loaders follow lie past the header.
    const auto pastHeader = [block](const void* items, uint32_t count) {
        return PastHeader(block, kModelCatalogHeaderSize, items, count);
    };
    const auto namesPastHeader = [&pastHeader](const NameIndex& index) {
        return pastHeader(index.Names(), index.count) && pastHeader(index.Hashes(), index.count);
    };
    if (!pastHeader(catalog->elementTypes.Items(), catalog->elementTypes.count) ||
        !namesPastHeader(catalog->typeNames) || !namesPastHeader(catalog->elementNames) ||
        !pastHeader(catalog->scriptTables.Items(), catalog->scriptTables.count))
        return false;
    return TypesApart(catalog);
}

ModelCatalog* ModelCatalog::Load(const Path& path) {
    // A missing, outdated or malformed file gives null here, and LoadModelCatalog turns that into
    // an empty catalog.
    auto* catalog = static_cast<ModelCatalog*>(
        ReadVersionedBlock(path, kModelCatalogBlockVersion, &CheckBlock));
    if (catalog == nullptr) return nullptr;
    // The run-time area and words are the loader's, whatever the file held.
    memset(&catalog->runTime, 0, kModelCatalogHeaderSize - offsetof(ModelCatalog, runTime));
    // The handles are zeroed directly and not through Clear, because the file's numbers were not
    // made by this run.
    for (ModelTypeRecord& type : catalog->types) {
        type.row.handle = 0;
        type.elementClass.handle = 0;
        type.script.handle = 0;
    }
    // The lists live as long as the catalog and grow later under the same heap, as in FindOrAdd.
    HeapScope scope(SharedHeap);
    ModelCatalogLists* lists = catalog->runTime.Ensure();
    const auto n = static_cast<int32_t>(catalog->elementNames.count);
    // Each list is made whole before the next can fail, so a release after
    // a failure meets no unset item.
    bool ok = lists != nullptr;
    if (ok && n > 0) {
        // The hash array is sized apart from the names because the hashes are filled by hand below
        // and not by UpdateHashes.
        ok = ResizeBlock(&lists->names.hashes, sizeof(uint32_t) * size_t(n)) != nullptr;
        if (ok && lists->names.Grow(n) >= 0) {
            // The new items are constructed in place before anything assigns to them or releases
            // them.
            for (int32_t i = 0; i < n; ++i) new (&lists->names[i]) String;
        } else {
            ok = false;
        }
        if (ok && lists->elements.Grow(n) >= 0) {
            // Null marks an element that has a name but is not loaded yet; EnsureLoaded goes by
            // it.
            for (int32_t i = 0; i < n; ++i) lists->elements[i] = nullptr;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        // Release comes first because the lists hang off the catalog block, which MemFree then
        // takes away.
        catalog->Release();
        MemFree(catalog);
        return nullptr;
    }
    // The compiler stored the names' hashes beside them: nothing to hash.
    for (int32_t i = 0; i < n; ++i) {
        lists->names[i] = String::FromRef(catalog->elementNames.Names()[i].View());
        lists->names.hashes[i] = catalog->elementNames.Hashes()[i];
    }
    // Marks the n hashes as current. The stored hashes are used as they are, so they must come
    // from the same hash function that lookups by name use.
    lists->names.hashedCount = n;
    return catalog;
}

ModelCatalog* LoadModelCatalog() {
    const Path path = Path::CombineCStr(g_projectFolders.dataFolder, kModelCatalogFileName);
    ModelCatalog* catalog = ModelCatalog::Load(path);
    if (catalog != nullptr) return catalog;
    // Fallback for a catalog that could not be loaded: a zeroed header with empty arrays. It still
    // gets its lists, so names can be added at run time and elements loaded by name.
    catalog = static_cast<ModelCatalog*>(MemResize(nullptr, kModelCatalogHeaderSize));
    if (catalog == nullptr) return nullptr;
    memset(catalog, 0, kModelCatalogHeaderSize);
    HeapScope scope(SharedHeap);
    ModelCatalogLists* lists = catalog->runTime.Ensure();
    if (lists == nullptr) {
        MemFree(catalog);
        return nullptr;
    }
    return catalog;
}

void FreeModelCatalog(ModelCatalog* catalog) {
    if (catalog == nullptr) return;
    // Release reads the lists and the type records through the block, so it has to come before
    // MemFree.
    catalog->Release();
    MemFree(catalog);
}

// ---------------------------------------------------------------------------
// Names and records

int32_t ModelCatalog::ElementCount() const {
    const ModelCatalogLists* lists = Lists();
    return lists == nullptr ? 0 : lists->elements.count;
}

// An index outside the names gives an empty text, so callers such as EnsureLoaded can log a bad
// index without testing it.
TextRef ModelCatalog::ElementName(int32_t index) const {
    const ModelCatalogLists* lists = Lists();
    if (lists == nullptr || index < 0 || index >= lists->names.count) return TextRef();
    return lists->names[index].View();
}

// Null has two meanings here: the index is outside the list, or the element is named but not
// loaded.
LoadedElement* ModelCatalog::Element(int32_t index) const {
    const ModelCatalogLists* lists = Lists();
    if (lists == nullptr || index < 0 || index >= lists->elements.count) return nullptr;
    return lists->elements[index];
}

CharacterRecord* ModelCatalog::Character(int32_t index) const {
    const ModelCatalogLists* lists = Lists();
    if (lists == nullptr || index < 0 || index >= lists->characters.count) return nullptr;
    return lists->characters[index];
}

ModelSet* ModelCatalog::GetModelSet(int32_t index) const {
    const ModelCatalogLists* lists = Lists();
    if (lists == nullptr || index < 0 || index >= lists->modelSets.count) return nullptr;
    return lists->modelSets[index];
}

namespace {

// The find-or-add pattern: the index of name, else name and a new record
// appended (under SharedHeap); -1 when memory runs out.
template <typename T, typename Make>
int32_t FindOrAdd(HashedStringArray& names, baseArray<T*>& records, TextRef name, Make make) {
    // The two arrays run in parallel, so a position found among the names is also the position of
    // the record.
    const int32_t found = names.Find(name);
    if (found >= 0) return found;
    HeapScope scope(SharedHeap);
    T* record = make();
    if (names.Add(String::FromRef(name)) < 0) {
        delete record;
        return -1;
    }
    // The new name must be hashed now, or the next lookup could miss it and add it a second time.
    names.UpdateHashes();
    if (records.Add(record) < 0) {
        delete record;
        // The name is taken back when its record cannot be stored. Otherwise the names would be
        // one longer than the records and later indexes would no longer match.
        names.RemoveAt(names.count - 1);
        return -1;
    }
    return records.count - 1;
}

}  // namespace

int32_t ModelCatalog::FindOrAddName(TextRef name) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return -1;
    // The record is null on purpose: adding a name loads nothing. With 10 element types in the
    // block and 10 names, the first added name gets index 10, which has no stored type slot, so
    // its type is looked up by name.
    return FindOrAdd(lists->names, lists->elements, name, [] { return nullptr; });
}

// The file name is the key, so elements that use the same script share one record, one module and
// one use count. The module is not loaded here but at the first scripted_element::Acquire.
ScriptRecord* ModelCatalog::FindOrAddRecord(TextRef fileName) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return nullptr;
    const int32_t index = FindOrAdd(lists->scriptNames, lists->scripts, fileName, [fileName] {
        auto* record = new (std::nothrow) ScriptRecord;
        if (record != nullptr) record->fileName = String::FromRef(fileName);
        return record;
    });
    return index < 0 ? nullptr : lists->scripts[index];
}

int32_t ModelCatalog::FindOrAddShared(TextRef name) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return -1;
    const int32_t index = FindOrAdd(lists->sharedNames, lists->shared, name,
                                    [] { return new (std::nothrow) SharedEntry; });
    // An entry dropped by an unload is made again under its old name.
    if (index >= 0 && lists->shared[index] == nullptr) {
        HeapScope scope(SharedHeap);
        lists->shared[index] = new (std::nothrow) SharedEntry;
    }
    // The entry is tested again because either allocation can fail. An index that is returned
    // leads to an entry that exists, which LoadElement relies on.
    return index >= 0 && lists->shared[index] != nullptr ? index : -1;
}

int32_t ModelCatalog::FindOrAddCharacter(TextRef name) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return -1;
    return FindOrAdd(lists->characterNames, lists->characters, name,
                     [] { return new (std::nothrow) CharacterRecord; });
}

int32_t ModelCatalog::FindOrAddModelSet(TextRef name) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return -1;
    return FindOrAdd(lists->modelSetNames, lists->modelSets, name,
                     [] { return new (std::nothrow) ModelSet; });
}

// ---------------------------------------------------------------------------
// Elements

LoadContext LoadContext::Current() {
    // Takes the global pointers as they are at the time of the call; a context kept for longer
    // does not follow later changes.
    LoadContext context;
    context.textures = g_dataContext.textures;
    context.materials = g_dataContext.materials;
    context.models = g_dataContext.models;
    return context;
}

bool ModelCatalog::EnsureLoaded(const LoadContext& context, int32_t index) {
    // An element that is already loaded costs one lookup. An index out of range, such as the -1 of
    // a failed FindOrAddName, falls through to LoadElement, which returns null, and is logged with
    // an empty name.
    if (Element(index) != nullptr) return true;
    if (LoadElement(context, index) != nullptr) return true;
    LogFailed(ElementName(index));
    return false;
}

// Loads or reloads the data of one entry and binds every element that refers to it. The new block
// is read before the old one is dropped, so when the read fails the entry keeps its old data and
// its bindings.
bool ModelCatalog::LoadShared(const LoadContext& context, SharedEntry* entry, TextRef name) {
    auto* data = static_cast<SharedBlock*>(ReadVersionedBlock(
        DataPath(name, kSharedBlockExtension), kSharedElementBlockVersion, &SharedBlock::Check));
    if (data == nullptr) return false;
    // The stored entry word is zeroed here and set below, once the old data is gone.
    data->entry.handle = 0;
    for (uint32_t i = 0; i < data->blocks.count; ++i)
        if (ModelData* inner = InnerBlock(data, i)) model_block::ClearRunTime(inner);
    // From here until the next loop has run, attachments bound to the old data point at freed
    // records. Nothing that reads them may be put in between.
    FreeSharedData(entry->data);
    entry->data = data;
    entry->reloadRequested = 0;
    data->entry.Set(entry);
    // Visits the elements that refer to this entry. Each reference holds an offset to its own
    // block, which is how the list leads back to the attachments that must be bound again.
    for (SubElementRef* ref = entry->head; ref != nullptr; ref = ref->next.Get())
        BindShared(ref->block.Get<ModelData>(), entry);
    for (uint32_t i = 0; i < data->blocks.count; ++i) {
        ModelData* inner = InnerBlock(data, i);
        SkeletonData* table = inner != nullptr ? inner->Skeleton() : nullptr;
        if (table == nullptr) continue;
        // The inner block's first reference gets the entry as its owner but is not put into the
        // entry's list. This lets BindShared match it, and Unlink later just clears it.
        if (table->subElements.count > 0) table->subElements[0].owner.Set(entry);
        BindShared(inner, entry);
    }
    for (uint32_t i = 0; i < data->blocks.count; ++i)
        if (ModelData* inner = InnerBlock(data, i))
            model_block::BindTextures(inner, context.textures);
    return true;
}

LoadedElement* ModelCatalog::LoadElement(const LoadContext& context, int32_t index) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr || index < 0 || index >= lists->elements.count) return nullptr;
    const Path path = DataPath(ElementName(index), kElementBlockExtension);
    // The element's block and shared blocks loaded along the way come from LoadHeap; the small
    // records further down switch to SharedHeap.
    HeapScope scope(LoadHeap);
    auto* block = static_cast<ModelData*>(
        ReadVersionedBlock(path, kModelElementBlockVersion, &ModelData::Check));
    if (block == nullptr) return nullptr;
    // The switches can be tested only now, because they belong to the catalog while the slot count
    // belongs to the element. LookUpTypeRecord counts no script use, and nothing is linked yet, so
    // a failure only has to free the block.
    if (!SwitchesFit(LookUpTypeRecord(index, nullptr), block)) {
        TextBuilder line;
        line.SetFormat("texture switch outside the model: %s");
        line.ArgText(ElementName(index));
        LogLine(kLogError, line.Data());
        MemFree(block);
        return nullptr;
    }
    // Must come before the textures and references are bound, or it would wipe the links just
    // made.
    model_block::ClearRunTime(block);
    bool ok = model_block::BindTextures(block, context.textures);
    SkeletonData* table = block->Skeleton();
    // The first failure ends the loop. References not reached have had their words cleared, so the
    // clean-up below can unlink them all.
    for (uint32_t i = 0; ok && table != nullptr && i < table->subElements.count; ++i) {
        SubElementRef& ref = table->subElements[i];
        const int32_t shared = FindOrAddShared(ref.name.View());
        if (shared < 0) {
            ok = false;
            break;
        }
        SharedEntry* entry = lists->shared[shared];
        // The reference is linked in at the head before LoadShared is called, so the rebinding
        // loop in there reaches this new block as well.
        ref.owner.Set(entry);
        ref.next.Set(entry->head);
        entry->head = &ref;
        // Three cases: current data is bound at once; data that is wanted now or marked for reload
        // is loaded; otherwise the attachments stay unbound until another load fills the entry.
        if (entry->data != nullptr && entry->reloadRequested == 0) {
            BindShared(block, entry);
        } else if ((ref.flags & kSubElementLoadNow) != 0 || entry->reloadRequested != 0) {
            ok = LoadShared(context, entry, ref.name.View());
        }
    }
    LoadedElement* element = nullptr;
    if (ok) {
        // The record outlives the loading step and is kept in the catalog's lists, so it is made
        // under SharedHeap.
        HeapScope shared(SharedHeap);
        element = new (std::nothrow) LoadedElement;
    }
    // Reached after any failure above and also when the record itself could not be allocated.
    if (element == nullptr) {
        // The block's references must not stay in the entries' lists.
        UnlinkReferences(block);
        model_block::ReleaseRunTime(block);
        MemFree(block);
        return nullptr;
    }
    element->index = index;
    element->block = block;
    // The element is stored before ResolveTypeRecord, which may run a script's top-level code; a
    // lookup of this index from there finds the element and does not load it again.
    lists->elements[index] = element;
    ResolveTypeRecord(element);
    return element;
}

ModelTypeRecord* ModelCatalog::SlotOrKept(int32_t index, ModelTypeRecord* current) const {
    // An index inside the table goes by its slot, even an empty one, and current is then ignored.
    // Only names added past the table keep current.
    if (index >= 0 && static_cast<uint32_t>(index) < elementTypes.count)
        return elementTypes[static_cast<uint32_t>(index)].Get<ModelTypeRecord>();
    return current;
}

ModelTypeRecord* ModelCatalog::TypeRecordByName(int32_t index) {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return nullptr;
    // The longest leading part of the name, cut at a backslash, that names
    // a type record; a backslash at the very start ends the search.
    TextRef name = ElementName(index);
    for (;;) {
        const int32_t found = typeNames.Find(name);
        // For props\lamp\red the names tried are props\lamp\red, props\lamp and props; when none
        // is found, the catalog's default type is used.
        if (found >= 0) return &types[static_cast<uint32_t>(found)];
        int32_t cut = name.length - 1;
        while (cut >= 0 && name.data[cut] != '\\') --cut;
        if (cut <= 0) return &lists->defaultType;
        name.length = cut;
    }
}

ModelTypeRecord* ModelCatalog::LookUpTypeRecord(int32_t index, ModelTypeRecord* current) {
    ModelTypeRecord* type = SlotOrKept(index, current);
    // The stored slot goes before the name search. The result is null only when the catalog has no
    // lists.
    return type != nullptr ? type : TypeRecordByName(index);
}

void ModelCatalog::ResolveTypeRecord(LoadedElement* element) {
    if (Lists() == nullptr) return;
    ModelTypeRecord* type = SlotOrKept(element->index, element->type);
    if (type == nullptr) {
        // Found by name: no script use is counted.
        element->type = TypeRecordByName(element->index);
        return;
    }
    // Unlike LookUpTypeRecord, this path counts a script use, so it is not the one to call for a
    // mere look.
    element->type = type;
    // A scripted record counts one use at every run that gets here.
    if (ScriptRecord* script = type->script.Get()) {
        HeapScope scope(SharedHeap);
        scripted_element::Acquire(script);
    }
}

void ModelCatalog::ReleaseElement(LoadedElement* element) {
    // Only a block under a catalog index is freed here. The fields are emptied afterwards, so a
    // second call releases nothing twice; the LoadedElement itself is left to the caller.
    if (element->block != nullptr && element->index >= 0) {
        UnlinkReferences(element->block);
        model_block::ReleaseRunTime(element->block);
        MemFree(element->block);
        element->block = nullptr;
    }
    if (element->object != nullptr && Content().releaseElementObject != nullptr)
        Content().releaseElementObject(element->object);
    element->object = nullptr;
}

void ModelCatalog::UnloadElement(int32_t index) {
    ModelCatalogLists* lists = Lists();
    LoadedElement* element = Element(index);
    if (element == nullptr) return;
    // Unlinking has to come before the sweep, since the sweep recognises an unused entry by its
    // empty list.
    if (element->block != nullptr) UnlinkReferences(element->block);
    for (int32_t i = 0; i < lists->shared.count; ++i) {
        SharedEntry* entry = lists->shared[i];
        // The sweep takes every entry that has no references left, not just those this element
        // used.
        if (entry == nullptr || entry->head != nullptr) continue;
        FreeSharedData(entry->data);
        delete entry;
        // The slot is emptied but not removed, so the other entries keep their indexes and
        // sharedNames still matches; FindOrAddShared fills the slot again when the name is next
        // used.
        lists->shared[i] = nullptr;
    }
    ReleaseElement(element);
    delete element;
    lists->elements[index] = nullptr;
}

void* scripted_element::Acquire(ScriptRecord* record) {
    // Only the step from 0 to 1 loads the module and runs its top level. The second user raises
    // the count to 2 and gets null, so null does not mean failure.
    record->useCount += 1;
    if (record->useCount != 1) return nullptr;
    script::ScriptModule* module = Content().loadScriptModule != nullptr
                                       ? Content().loadScriptModule(record->fileName)
                                       : nullptr;
    // A module left from before is released only after the new one has been asked for.
    if (record->module != nullptr && Content().releaseScriptModule != nullptr)
        Content().releaseScriptModule(record->module);
    record->module = module;
    if (module == nullptr || Content().runTopLevel == nullptr) return nullptr;
    return Content().runTopLevel(module);
}

LoadedElement* GetModelElement(int32_t index) {
    ModelCatalog* catalog = g_dataContext.models;
    if (catalog == nullptr) return nullptr;
    // Loads on first use. Null covers a missing catalog, a bad index and a failed load; the last
    // two are also logged.
    if (!catalog->EnsureLoaded(LoadContext::Current(), index)) return nullptr;
    return catalog->Element(index);
}

LoadedElement* FindOrAddModelName(TextRef name) {
    ModelCatalog* catalog = g_dataContext.models;
    if (catalog == nullptr) return nullptr;
    // The name is added and the element is loaded at once, so the result is a usable element. The
    // name stays in the catalog even when the load fails.
    return GetModelElement(catalog->FindOrAddName(name));
}

// ---------------------------------------------------------------------------
// Tables

namespace {

struct CharacterVisit {
    ModelCatalog* catalog;
};

void VisitCharacter(void* user, const CatalogRow& row) {
    ModelCatalog* catalog = static_cast<CharacterVisit*>(user)->catalog;
    // A second row with the same name gets the same record back and writes over what the first one
    // set.
    CharacterRecord* character = catalog->Character(catalog->FindOrAddCharacter(row.name));
    if (character == nullptr) return;
    character->row = row.row;
    // Turns false only at a model cell that holds no text, which says the character has no model.
    // A row without a model cell keeps true and gets the default below.
    bool modelGiven = true;
    for (int32_t c = 0; c < row.cellCount; ++c) {
        const CatalogCell& cell = row.cells[c];
        if (Same(cell.name, kCellModel)) {
            if (cell.isText)
                character->model = catalog->FindOrAddName(cell.text);
            else
                modelGiven = false;
        } else if (Same(cell.name, kCellScript)) {
            character->script = Concat(TextRef(kScriptFolderPrefix), cell.text);
        } else if (Same(cell.name, kCellInit)) {
            character->init = String::FromRef(cell.text);
        } else if (Same(cell.name, kCellDisplayTitle)) {
            character->displayTitle = String::FromRef(cell.text);
        } else if (Same(cell.name, kCellType)) {
            character->elementClass = FindClass(cell.text);
        }
    }
    // The default is tried after all cells are read, because the columns may come in any order.
    if (character->model == -1 && modelGiven) {
        // characters\hero names the model characters\hero\hero.
        const Path path(row.name);
        String model = path.ToString();
        if (path.Count() > 0) {
            model.AppendChar('\\');
            model.AppendText(path.Last().ToNarrow().View());
        }
        character->model = catalog->FindOrAddName(model.View());
    }
    // Has to follow the model default, since it uses the model's name: characters\hero without a
    // script cell ends up with script\characters\hero\hero.
    if (character->script.IsEmpty() && modelGiven && character->model >= 0)
        character->script =
            Concat(TextRef(kScriptFolderPrefix), catalog->ElementName(character->model));
    if (character->init.IsEmpty()) character->init = String::FromRef(TextRef(kDefaultInit));
    // Also taken when the row names a class that FindClass does not know.
    if (character->elementClass == nullptr && Content().defaultElementClass != nullptr)
        character->elementClass = Content().defaultElementClass();
}

// What one row of an element script table gives its element.
struct ElementScriptMatch {
    // Set by the first row that fits, after which later rows of the same name are passed over.
    bool found = false;
    CatalogTableRow* row = nullptr;
    // Tells a row without a type cell from one whose class is unknown: the first leaves the type's
    // class alone, the second sets it to null.
    bool hasClass = false;
    ElementClass* elementClass = nullptr;
    ScriptRecord* script = nullptr;
};

struct ElementScriptVisit {
    ModelCatalog* catalog;
    // Index of the table being read, compared with each type's scriptTable so that a row counts
    // only for elements assigned to that table.
    int32_t table;
    // Indexed by element, with as many items as LoadElementScripts counted.
    ElementScriptMatch* matches;
};

void VisitElementScript(void* user, const CatalogRow& row) {
    auto* visit = static_cast<ElementScriptVisit*>(user);
    ModelCatalog* catalog = visit->catalog;
    const HashedStringArray& names = catalog->Lists()->names;
    // Every element of the row's name (a catalog may list a name twice).
    for (int32_t i = names.Find(row.name); i >= 0; i = names.Find(row.name, i + 1)) {
        // The search returns rising indexes, so once one is past the type table all later ones are
        // too. The test also keeps the index within the matches.
        if (static_cast<uint32_t>(i) >= catalog->elementTypes.count) return;
        const auto* type = catalog->elementTypes[static_cast<uint32_t>(i)].Get<ModelTypeRecord>();
        ElementScriptMatch& match = visit->matches[i];
        // The first row of the element's name in its own table.
        if (type == nullptr || type->scriptTable != visit->table || match.found) continue;
        match.found = true;
        match.row = row.row;
        for (int32_t c = 0; c < row.cellCount; ++c) {
            const CatalogCell& cell = row.cells[c];
            if (Same(cell.name, kCellType)) {
                match.hasClass = true;
                // FindClass may give null here; hasClass still records that the cell was present.
                match.elementClass = FindClass(cell.text);
            } else if (Same(cell.name, kCellScript)) {
                const String file =
                    Concat3(TextRef(kElementScriptPrefix), cell.text, TextRef(kScriptExtension));
                match.script = catalog->FindOrAddRecord(file.View());
            }
        }
    }
}

}  // namespace

void ModelCatalog::LoadCharacterTable() {
    if (Lists() == nullptr || Content().forEachTableRow == nullptr) return;
    CharacterVisit visit{this};
    // The visit struct lives on this stack frame, so the service has to finish calling the visitor
    // before it returns.
    Content().forEachTableRow(g_dataContext.tableCache, TextRef(kCharacterTableName),
                              &VisitCharacter, &visit);
}

// Works in two passes: first the rows of all script tables are gathered per element, then the
// results are written to the type records. In this way the first fitting row wins whatever the
// tables' order, and the class hook sees finished records.
void ModelCatalog::LoadElementScripts() {
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return;
    // The smaller count is used because both arrays are indexed with it: 12 type slots and 10
    // names give 10.
    const int32_t count = static_cast<int32_t>(elementTypes.count) < lists->names.count
                              ? static_cast<int32_t>(elementTypes.count)
                              : lists->names.count;
    if (count <= 0) return;
    baseArray<ElementScriptMatch> matches;
    if (matches.Grow(count) < 0) return;
    // The items get their default values here, before the visitor reads found.
    for (ElementScriptMatch& match : matches) new (&match) ElementScriptMatch;
    if (Content().forEachTableRow != nullptr) {
        for (uint32_t t = 0; t < scriptTables.count; ++t) {
            const String name = Concat3(TextRef(kScriptFolderPrefix), scriptTables[t].View(),
                                        TextRef(kTableExtension));
            ElementScriptVisit visit{this, static_cast<int32_t>(t), matches.data};
            Content().forEachTableRow(g_dataContext.tableCache, name.View(), &VisitElementScript,
                                      &visit);
        }
    }
    // Elements may share one type record. Their matches are then written in index order, and the
    // last one found stays.
    for (int32_t i = 0; i < count; ++i) {
        ModelTypeRecord* type = elementTypes[static_cast<uint32_t>(i)].Get<ModelTypeRecord>();
        if (type == nullptr || type->scriptTable == -1) continue;
        const ElementScriptMatch& match = matches[i];
        if (match.found) {
            type->row.Set(match.row);
            if (match.hasClass) type->elementClass.Set(match.elementClass);
            if (match.script != nullptr) type->script.Set(match.script);
        }
        ElementClass* elementClass = type->elementClass.Get();
        // The hook is called for each element index whose type has a class, so a class used by 3
        // elements is reported 3 times. The class may also come from an earlier element that
        // shares the record.
        if (elementClass != nullptr && Content().elementClassLoaded != nullptr)
            Content().elementClassLoaded(elementClass, this, i);
    }
}

// ---------------------------------------------------------------------------
// Release

void ModelCatalog::Release() {
    // Without lists nothing was ever loaded. The order below matters: elements go first because
    // their references sit in the shared entries' lists, and the lists themselves go last.
    ModelCatalogLists* lists = Lists();
    if (lists == nullptr) return;
    for (LoadedElement* element : lists->elements) {
        if (element == nullptr) continue;
        ReleaseElement(element);
        delete element;
    }
    lists->elements.clear();
    for (SharedEntry* entry : lists->shared) {
        if (entry == nullptr) continue;
        // By now no element is linked to the entry, so its data can go without any rebinding.
        FreeSharedData(entry->data);
        delete entry;
    }
    lists->shared.clear();
    // Modules are released whatever their use count says, since the elements that counted are
    // gone.
    for (ScriptRecord* record : lists->scripts) {
        if (record->module != nullptr && Content().releaseScriptModule != nullptr)
            Content().releaseScriptModule(record->module);
    }
    FreeAll(lists->scripts);
    for (ModelSet* set : lists->modelSets) {
        // A set owns its index, its objects and its model array. The array goes through MemFree
        // while the other two are deleted, so they must be allocated to match.
        delete set->archiveIndex;
        delete set->objects;
        MemFree(set->models);
    }
    FreeAll(lists->modelSets);
    for (CharacterRecord* character : lists->characters)
        if (character->package != nullptr && Content().destroyCharacterPackage != nullptr)
            Content().destroyCharacterPackage(character->package);
    FreeAll(lists->characters);
    // The type records are part of the catalog block and are not deleted; only their run-time
    // handles are given up.
    for (ModelTypeRecord& type : types) {
        type.row.Clear();
        type.elementClass.Clear();
        type.script.Clear();
    }
    // Frees what the local pointer lists refers to, so nothing may use it after this.
    runTime.Release();
}

int64_t ModelCatalog::CharacterMemorySize() const {
    const ModelCatalogLists* lists = Lists();
    if (lists == nullptr || Content().characterPackageSize == nullptr) return 0;
    int64_t total = 0;
    // Characters without a package count as 0, so the total covers only packages that are loaded
    // now.
    for (const CharacterRecord* character : lists->characters)
        if (character->package != nullptr)
            total += Content().characterPackageSize(character->package);
    return total;
}

// ---------------------------------------------------------------------------
// Render list

void RenderMeshList::Gather(ModelCatalog* catalog) {
    ModelCatalogLists* lists = catalog != nullptr ? catalog->Lists() : nullptr;
    if (lists == nullptr) return;
    // The model sets are walked only while the list is still empty. Later calls add just the
    // elements loaded since, so repeated calls do not list a mesh twice.
    if (meshes.count == 0) {
        for (ModelSet* set : lists->modelSets) {
            for (int32_t m = 0; m < set->modelCount; ++m) {
                ModelData* block = set->models[m].block;
                if (block == nullptr) continue;
                // The list keeps pointers into the block and owns nothing, so the block has to
                // stay loaded as long as the list is used.
                for (ModelMesh& mesh : block->meshes) meshes.Add(&mesh);
            }
        }
    }
    for (LoadedElement* element : lists->elements) {
        if (element == nullptr || element->block == nullptr ||
            (element->flags & (kElementExcluded | kElementGathered)) != 0)
            continue;
        // The mark is kept on the element and not in the list, so a second list would not receive
        // an element that one list has already taken.
        element->flags |= kElementGathered;
        for (ModelMesh& mesh : element->block->meshes) meshes.Add(&mesh);
        // Only parameters with a target are listed; the rest have nothing to act on.
        for (ParameterRecord& part : element->block->parameters)
            if (!part.target.IsNull()) parts.Add(&part);
        ModelData::ResolveLinks(element->block);
    }
}

}  // namespace runtime
