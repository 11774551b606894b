// Model data blocks for tests: three part states, two 24-byte records, one
// 84-byte record, one mesh with two 44-byte records and two surfaces, one
// part record, texture package references and sub-element references as
// asked. Every array a copy keeps shared reaches a data area of the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/content/model_data.h"
#include "support/block_writer.h"

using namespace runtime;

// One 32-byte sub-element reference; loadNow decides whether its flag word is kSubElementLoadNow
// or 0.
struct SubElementPlan {
    std::string name;
    bool loadNow = false;
};

// The first three words of a 48-byte attachment record. They are written as given, with no check
// against the planned sub-elements, so a test can also ask for a reference that does not exist.
struct AttachmentPlan {
    int32_t reference;
    int32_t slot;
    int32_t record;
};

struct ModelBlockPlan {
    // Texture and sub-element references are still written when this is false, since they are
    // built outside the records branch.
    bool records = true;  // false: a header with only its shared arrays
    std::vector<std::string> textures;
    // Part state i: texture reference and entry (-1 for none).
    std::vector<std::pair<int32_t, int32_t>> links = {{-1, -1}, {-1, -1}, {-1, -1}};
    // If this and attachments are both empty, no skeleton table is built and the header's word at
    // 16 is not set.
    std::vector<SubElementPlan> subElements;
    std::vector<AttachmentPlan> attachments;
};

// Offsets of the parts of a built block.
struct ModelBlockLayout {
    // Each offset counts from the block's start. Without records only data and parts are filled
    // in; the others stay 0, which is the header and so cannot be mistaken for a built part.
    uint32_t data = 0;  // the shared data area the kept byte arrays reach
    uint32_t parts = 0;
    uint32_t attachPoints = 0;
    uint32_t damage = 0;  // the capsules' damage list
    // The three 48-byte part states that the plan's links fill.
    uint32_t textureSlots = 0;
    uint32_t records24 = 0;
    uint32_t materials = 0;
    uint32_t meshes = 0;
    uint32_t headers = 0;
    uint32_t surfaces = 0;
    uint32_t marker = 0;
};

// Lays the block out piece by piece, with each array's target reserved before the array is
// written. With records on, plan.links must have at least three pairs, as the first three are read
// without a check.
inline BlockWriter ModelBlock(const ModelBlockPlan& plan, ModelBlockLayout* layout = nullptr) {
    BlockWriter b(kModelDataHeaderSize);
    ModelBlockLayout l;
    b.U32(8, 0x11);
    b.U32(12, 0x22);
    l.data = b.Reserve(64);
    // Sixteen different words, so a test can tell where a shared array starts: one at data + 12
    // begins with 0xD003.
    for (uint32_t k = 0; k < 16; ++k) b.U32(l.data + 4 * k, 0xD000 + k);
    b.Rel(20, l.data);
    l.parts = b.Reserve(28 * 3);
    for (uint32_t i = 0; i < 3; ++i) b.I32(l.parts + 28 * i + 16, -1);
    b.Array(24, 3, l.parts);
    b.Array(64, 2, l.data + 8);
    // A single 32-byte record for the header's array at 40, not the three 28-byte parts that the
    // layout reports.
    const uint32_t parts = b.Reserve(32);
    b.Rel(parts + 12, l.data);
    b.Array(40, 1, parts);
    if (plan.records) {
        l.textureSlots = b.Reserve(48 * 3);
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t s = l.textureSlots + 48 * i;
            // State i starts i words into the data, so state 2 begins at 0xD002 and the three
            // arrays can be told apart.
            b.Array(s, 2, l.data + 4 * i);
            b.U32(s + 8, i);
            b.I32(s + 12, plan.links[i].first);
            b.I32(s + 16, plan.links[i].second);
            b.U32(s + 20, 0x100 + i);
            b.U32(s + 32, 7);
            b.U32(s + 36, 8);
        }
        b.Array(48, 3, l.textureSlots);
        l.records24 = b.Reserve(24 * 2);
        for (uint32_t i = 0; i < 2; ++i) {
            b.Array(l.records24 + 24 * i + 8, 1, l.data + 12);
            b.U32(l.records24 + 24 * i + 16, i);
        }
        b.Array(56, 2, l.records24);
        l.materials = b.Reserve(84);
        b.U32(l.materials, 0);
        // The three words name states 2, 0 and 1, and the next one the second 24-byte record. As
        // the targets are out of order, a copy that relinks them by position gives a visibly wrong
        // result.
        b.Rel(l.materials + 4, l.textureSlots + 48 * 2);
        b.Rel(l.materials + 8, l.textureSlots);
        b.Rel(l.materials + 16, l.textureSlots + 48);
        b.Rel(l.materials + 20, l.records24 + 24);
        b.Array(l.materials + 40, 4, l.data + 16);
        b.Array(72, 1, l.materials);
        l.damage = b.Reserve(16);
        l.headers = b.Reserve(44 * 2);
        for (uint32_t i = 0; i < 2; ++i) {
            b.I32(l.headers + 44 * i, -1);
            b.U32(l.headers + 44 * i + 32, 0x400 + i);
            // Both records point at the same list, so a copy meets one target through two
            // references.
            b.Rel(l.headers + 44 * i + 36, l.damage);
        }
        l.attachPoints = b.Reserve(24 * 2);
        for (uint32_t i = 0; i < 2; ++i) b.I32(l.attachPoints + 24 * i, -1);
        l.surfaces = b.Reserve(48 * 2);
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t s = l.surfaces + 48 * i;
            b.U32(s + 4, 10 + i);
            // Both surfaces share the one 84-byte record; they differ in the word at 4 (10 and 11)
            // and in their array counts (5 and 6).
            b.Rel(s + 20, l.materials);
            b.Array(s + 24, 5 + i, l.data + 24);
        }
        l.marker = b.Reserve(4);
        // Reserved after the pieces it refers to, because their offsets are needed to fill its
        // arrays.
        l.meshes = b.Reserve(124);
        b.Array(l.meshes, 2, l.attachPoints);
        b.Array(l.meshes + 8, 2, l.headers);
        b.Array(l.meshes + 24, 9, l.data);
        b.U32(l.meshes + 96, 0x600);
        b.Array(l.meshes + 112, 2, l.surfaces);
        b.Rel(l.meshes + 120, l.marker);
        b.Array(32, 1, l.meshes);
    }
    const auto t = static_cast<uint32_t>(plan.textures.size());
    const uint32_t textures = b.Reserve(16 * t);
    for (uint32_t i = 0; i < t; ++i) b.Text(textures + 16 * i + 8, plan.textures[i]);
    b.Array(80, t, textures);
    if (!plan.subElements.empty() || !plan.attachments.empty()) {
        const uint32_t table = b.Reserve(sizeof(SkeletonData));
        const auto n = static_cast<uint32_t>(plan.subElements.size());
        const uint32_t refs = b.Reserve(32 * n);
        for (uint32_t i = 0; i < n; ++i) {
            b.Text(refs + 32 * i + 16, plan.subElements[i].name);
            b.U32(refs + 32 * i + 24, plan.subElements[i].loadNow ? kSubElementLoadNow : 0);
            // The reference's holder: this block (offset 0).
            b.I32(refs + 32 * i + 28, -static_cast<int32_t>(refs + 32 * i + 28));
        }
        b.Array(table, n, refs);
        const auto m = static_cast<uint32_t>(plan.attachments.size());
        const uint32_t attachments = b.Reserve(48 * m);
        for (uint32_t i = 0; i < m; ++i) {
            b.I32(attachments + 48 * i, plan.attachments[i].reference);
            b.I32(attachments + 48 * i + 4, plan.attachments[i].slot);
            b.I32(attachments + 48 * i + 8, plan.attachments[i].record);
        }
        // Both lists live in one table, so asking for either builds it and the other is written
        // with count 0.
        b.Array(table + 204, m, attachments);
        b.Rel(16, table);
    }
    // Comes after the last reservation, so that the size stored covers the whole block.
    b.StoreSize();
    if (layout != nullptr) *layout = l;
    return b;
}
