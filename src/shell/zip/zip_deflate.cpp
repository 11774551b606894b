/*
 * Compresses bytes pulled through a read callback into raw deflate blocks pushed through a write
 * callback. Compress resets the state with Start, then DeflateFast or DeflateLazy walks the
 * window, finds repeats through hash chains and hands each literal or match to Tally, which stores
 * it and counts its symbol. When Tally asks for it, FlushBlock builds trees from those counts,
 * picks the stored, static or dynamic form by size and sends the symbols bit by bit. The code
 * tables are built once and shared by all deflaters. A failure is sticky: the matching loops stop,
 * pending output is dropped and Compress returns false.
 */
#include "shell/zip/zip_deflate.h"

#include <cstring>
#include <new>

namespace shell {

namespace {

// Indexed by the level after DeflateConfigOf has clamped it; Start copies the chosen row into the
// search limits of the state.
constexpr DeflateConfig kConfigs[kDeflateMaxLevel + 1] = {
    {0, 0, 0, 0},         {4, 4, 8, 4},         {4, 5, 16, 8},     {4, 6, 32, 32},
    {4, 4, 16, 16},       {8, 16, 32, 32},      {8, 16, 128, 128}, {8, 32, 128, 256},
    {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

constexpr uint16_t kFlagMaximum = 2;
constexpr uint16_t kFlagFast = 4;

constexpr int kWindowSize = 0x8000;
constexpr int kWindowMask = kWindowSize - 1;
constexpr int kHashBits = 15;
constexpr int kHashSize = 1 << kHashBits;
constexpr int kHashMask = kHashSize - 1;
// (15 + 2) / 3 = 5, so three updates shift a byte by 15 bits and the mask drops it. The rolling
// hash therefore depends on just the last kMinMatch bytes.
constexpr int kHashShift = (kHashBits + 2) / 3;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
// 258 + 3 + 1 = 262 bytes, room for a longest match and the hash of the string after it. The
// matching loops refill the window below this mark until the input ends.
constexpr int kMinLookahead = kMaxMatch + kMinMatch + 1;
// 32768 - 262 = 32506. FillWindow slides only once strStart is at least kWindowSize plus this, so
// whatever lies within this distance is still in the window afterwards.
constexpr int kMaxDistance = kWindowSize - kMinLookahead;
// A match of length 3 further back than this costs more than its literals.
constexpr int kTooFar = 4096;
constexpr int kLiteralBufferSize = 0x8000;
constexpr int kDistBufferSize = kLiteralBufferSize;
// Every this many symbols a block is checked for an early end.
constexpr int kEarlyCheckMask = 0xFFF;
// Ends a hash chain. It is also a real position, so a string that starts at window position 0 is
// not found as a match.
constexpr uint32_t kNil = 0;

constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
// A tree over 286 leaves has 285 inner nodes, 571 in all, which fits with heap slot 0 left unused.
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;

constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynamicTrees = 2;

constexpr int kOutputSize = 16384;

constexpr uint8_t kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBlOrder[kBlCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Leaves come first in a tree array and inner nodes follow from the descriptor's element count.
// BuildTree sets dad, GenerateBitLengths derives len from it, and only leaves receive a code.
struct TreeNode {
    uint16_t freq;
    uint16_t code;
    uint16_t dad;
    uint16_t len;
};

// Ties a tree to what its cost depends on. Symbols from extraBase on carry extra bits, staticTree
// is null for the bit-length tree, and maxCode is a result: BuildTree stores the highest symbol in
// use there.
struct TreeDesc {
    TreeNode* tree;
    const TreeNode* staticTree;
    const uint8_t* extraBits;
    int extraBase;
    int elements;
    int maxLength;
    int maxCode;
};

// Shared code tables, filled once by the first compressor.
struct CodeTables {
    uint8_t lengthCode[kMaxMatch - kMinMatch + 1];
    int baseLength[kLengthCodes];
    uint8_t distCode[512];
    int baseDist[kDCodes];
    TreeNode staticLTree[kLCodes + 2];
    TreeNode staticDTree[kDCodes];
    const char* error;
};

// Codes are defined from their top bit down while SendBits emits the lowest bit first, so codes
// are stored reversed: 110 with length 3 becomes 011. The length must be at least 1.
uint16_t ReverseBits(uint32_t code, int length) {
    uint32_t result = 0;
    do {
        result |= code & 1;
        code >>= 1;
        result <<= 1;
    } while (--length > 0);
    return static_cast<uint16_t>(result >> 1);
}

// Gives each used symbol of tree its canonical code; false when the bit
// counts do not make a complete code.
bool GenerateCodes(TreeNode* tree, int maxCode, const uint16_t* bitCount) {
    uint16_t nextCode[kMaxBits + 1];
    uint32_t code = 0;
    // The first code of each length follows from the counts of the shorter ones. With lengths 1, 2
    // and 2, nextCode[1] is 0 and nextCode[2] is (0 + 1) << 1 = 2, so the symbols get 0, 10 and
    // 11.
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + bitCount[bits - 1]) << 1;
        nextCode[bits] = static_cast<uint16_t>(code);
    }
    // A complete code uses up the whole code space, which at 15 bits means that code plus the last
    // count is exactly 32768. Shorter maximum lengths pass too, because the loop keeps doubling.
    if (code + bitCount[kMaxBits] - 1 != (1u << kMaxBits) - 1) return false;
    for (int n = 0; n <= maxCode; ++n) {
        const int length = tree[n].len;
        if (length == 0) continue;
        tree[n].code = ReverseBits(nextCode[length]++, length);
    }
    return true;
}

CodeTables MakeCodeTables() {
    CodeTables tables = {};
    int length = 0;
    int code = 0;
    for (code = 0; code < kLengthCodes - 1; ++code) {
        tables.baseLength[code] = length;
        // A code with k extra bits covers 1 << k lengths. Codes 0 to 7 cover one each, so code 8,
        // with one extra bit, has base 8 and covers 8 and 9. All indices here are the match length
        // minus kMinMatch.
        for (int n = 0; n < (1 << kExtraLBits[code]); ++n) {
            tables.lengthCode[length++] = static_cast<uint8_t>(code);
        }
    }
    if (length != 256) tables.error = "ct_init: length != 256";
    // Length 258 has a code of its own; it overwrites the last entry.
    tables.lengthCode[length - 1] = static_cast<uint8_t>(code);
    tables.baseLength[kLengthCodes - 1] = 0;
    int dist = 0;
    for (code = 0; code < 16; ++code) {
        tables.baseDist[code] = dist;
        for (int n = 0; n < (1 << kExtraDBits[code]); ++n) {
            tables.distCode[dist++] = static_cast<uint8_t>(code);
        }
    }
    if (dist != 256 && tables.error == nullptr) tables.error = "ct_init: dist != 256";
    // From here on distances are counted in steps of 128: 256 >> 7 = 2, so code 16 has base 2 << 7
    // = 256. This lets the upper half of distCode cover distances up to 32768 with 256 entries.
    dist >>= 7;
    for (; code < kDCodes; ++code) {
        tables.baseDist[code] = dist << 7;
        for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); ++n) {
            tables.distCode[256 + dist++] = static_cast<uint8_t>(code);
        }
    }
    if (dist != 256 && tables.error == nullptr) tables.error = "ct_init: 256+dist != 512";

    uint16_t bitCount[kMaxBits + 1] = {};
    // The static code is complete only with 288 symbols, two more than kLCodes. The extra two take
    // part in the code assignment but are not emitted.
    int n = 0;
    while (n <= 143) tables.staticLTree[n++].len = 8, ++bitCount[8];
    while (n <= 255) tables.staticLTree[n++].len = 9, ++bitCount[9];
    while (n <= 279) tables.staticLTree[n++].len = 7, ++bitCount[7];
    while (n <= 287) tables.staticLTree[n++].len = 8, ++bitCount[8];
    if (!GenerateCodes(tables.staticLTree, kLCodes + 1, bitCount) && tables.error == nullptr) {
        tables.error = "inconsistent bit counts";
    }
    for (n = 0; n < kDCodes; ++n) {
        tables.staticDTree[n].len = 5;
        tables.staticDTree[n].code = ReverseBits(static_cast<uint32_t>(n), 5);
    }
    return tables;
}

const CodeTables* BuildCodeTables() {
    // The local static makes the first call build the tables and later calls share them. An
    // inconsistency found while building travels in tables.error, which Start turns into a failed
    // run.
    static const CodeTables tables = MakeCodeTables();
    return &tables;
}

}  // namespace

const DeflateConfig& DeflateConfigOf(int level) {
    // Clamping makes levels above the table use its last row, so Compress can accept levels up to
    // kDeflateLevelLimit.
    if (level < kDeflateMinLevel) level = kDeflateMinLevel;
    if (level > kDeflateMaxLevel) level = kDeflateMaxLevel;
    return kConfigs[level];
}

uint16_t DeflateLevelFlags(int level) {
    if (level <= 2) return kFlagFast;
    if (level >= 8) return kFlagMaximum;
    return 0;
}

// Working memory of one compressor. The constructor sets tables, Compress sets the callbacks and
// Start sets what a run begins from, so one object can compress several streams in turn.
struct ZipDeflater::State {
    // Input side.
    uint8_t window[2 * kWindowSize + kMaxMatch];
    // head holds the latest position for each hash, and prev links a position, taken modulo the
    // window size, to the one before it with the same hash. Both hold window positions, so they
    // must be shifted whenever the window slides.
    uint16_t prev[kWindowSize];
    uint16_t head[kHashSize];
    uint32_t windowSize;
    uint32_t strStart;
    // Signed because a slide can push the start of the current block out of the window. A negative
    // value tells FlushBlock that the raw bytes are gone and the block cannot be stored.
    int64_t blockStart;
    uint32_t lookahead;
    uint32_t matchStart;
    uint32_t prevLength;
    uint32_t insertHash;
    bool endOfInput;
    uint32_t goodMatch;
    uint32_t maxLazy;
    uint32_t niceMatch;
    uint32_t maxChain;
    int level;

    // Symbols of the current block.
    uint8_t literals[kLiteralBufferSize];
    uint16_t distances[kLiteralBufferSize];
    uint32_t lastLiteral;
    uint32_t lastDistance;

    TreeNode dynLTree[kHeapSize];
    TreeNode dynDTree[2 * kDCodes + 1];
    TreeNode blTree[2 * kBlCodes + 1];
    TreeDesc lDesc;
    TreeDesc dDesc;
    TreeDesc blDesc;
    uint16_t bitCount[kMaxBits + 1];
    int heap[kHeapSize];
    int heapLength;
    int heapMax;
    uint8_t depth[kHeapSize];
    uint64_t optLength;
    uint64_t staticLength;

    // Output side.
    uint64_t bitBuffer;
    int bitsValid;
    uint8_t output[kOutputSize];
    uint32_t outputCount;

    DeflateRead read;
    DeflateWrite write;
    void* context;
    bool failed;
    const char* error;
    const CodeTables* tables;

    // Keeps the first text, so a later consequence does not hide the cause.
    void Fail(const char* text) {
        if (error == nullptr) error = text;
        failed = true;
    }

    // ---- output

    void FlushOutput() {
        // After a failure the bytes are dropped, yet the count still returns to zero so that
        // PutByte cannot run past the buffer. A failed write sets no error text.
        if (outputCount != 0 && !failed && !write(context, output, outputCount)) failed = true;
        outputCount = 0;
    }
    void PutByte(uint8_t value) {
        output[outputCount++] = value;
        if (outputCount == kOutputSize) FlushOutput();
    }
    // Packs bits from the lowest upwards. At most 7 bits remain after a call, so codes of up to 16
    // bits fit the buffer easily: 3 held bits plus a 7-bit code send one byte and leave 2. Bits of
    // value above length must be zero, or they would spill into the next field.
    void SendBits(uint32_t value, int length) {
        bitBuffer |= static_cast<uint64_t>(value) << bitsValid;
        bitsValid += length;
        while (bitsValid >= 8) {
            PutByte(static_cast<uint8_t>(bitBuffer));
            bitBuffer >>= 8;
            bitsValid -= 8;
        }
    }
    void SendCode(int symbol, const TreeNode* tree) {
        SendBits(tree[symbol].code, tree[symbol].len);
    }
    // Pads the last partial byte with zero bits. Needed before the raw bytes of a stored block and
    // at the end of the stream.
    void WindUp() {
        if (bitsValid > 0) PutByte(static_cast<uint8_t>(bitBuffer));
        bitBuffer = 0;
        bitsValid = 0;
    }

    // ---- trees

    int DistCode(uint32_t dist) const {
        // Takes the distance minus one. For 300, 300 >> 7 = 2 selects entry 258, which holds code
        // 16.
        return dist < 256 ? tables->distCode[dist] : tables->distCode[256 + (dist >> 7)];
    }

    void InitBlock() {
        for (int n = 0; n < kLCodes; ++n) dynLTree[n].freq = 0;
        for (int n = 0; n < kDCodes; ++n) dynDTree[n].freq = 0;
        for (int n = 0; n < kBlCodes; ++n) blTree[n].freq = 0;
        // Each block ends with exactly one end code, so it is counted in advance and always gets a
        // code of its own.
        dynLTree[kEndBlock].freq = 1;
        optLength = staticLength = 0;
        lastLiteral = lastDistance = 0;
    }

    // On equal frequency the shallower subtree counts as smaller, which keeps the tree flat and
    // codes short.
    bool Smaller(const TreeNode* tree, int n, int m) const {
        return tree[n].freq < tree[m].freq ||
               (tree[n].freq == tree[m].freq && depth[n] <= depth[m]);
    }

    // Sinks the node at k until neither child is smaller. The heap is 1-based, so the children of
    // k are at 2k and 2k + 1.
    void DownHeap(const TreeNode* tree, int k) {
        const int v = heap[k];
        int j = k << 1;
        while (j <= heapLength) {
            if (j < heapLength && Smaller(tree, heap[j + 1], heap[j])) ++j;
            if (Smaller(tree, v, heap[j])) break;
            heap[k] = heap[j];
            k = j;
            j <<= 1;
        }
        heap[k] = v;
    }

    // Bit lengths from the tree shape, limited to the descriptor's maximum;
    // also the block's length in bits under this tree and the static one.
    void GenerateBitLengths(TreeDesc& desc) {
        TreeNode* tree = desc.tree;
        for (int bits = 0; bits <= kMaxBits; ++bits) bitCount[bits] = 0;
        tree[heap[heapMax]].len = 0;
        int overflow = 0;
        int h;
        // From heapMax on, BuildTree left the nodes with the root first and parents ahead of their
        // children, so the length of dad is known when a node is reached.
        for (h = heapMax + 1; h < kHeapSize; ++h) {
            const int n = heap[h];
            int bits = tree[tree[n].dad].len + 1;
            if (bits > desc.maxLength) bits = desc.maxLength, ++overflow;
            tree[n].len = static_cast<uint16_t>(bits);
            // Inner nodes need a length for their children but have no code, so they are kept out
            // of the counts and the totals.
            if (n > desc.maxCode) continue;
            ++bitCount[bits];
            const int extra = n >= desc.extraBase ? desc.extraBits[n - desc.extraBase] : 0;
            const uint64_t f = tree[n].freq;
            optLength += f * static_cast<uint64_t>(bits + extra);
            if (desc.staticTree != nullptr) {
                staticLength += f * static_cast<uint64_t>(desc.staticTree[n].len + extra);
            }
        }
        if (overflow == 0) return;
        // Each round moves a leaf from the deepest level above the limit one level down and makes
        // an overflowing leaf its sibling. That settles two overflowing nodes and keeps the code
        // complete: with a limit of 7 and a leaf at 6, bitCount[6] falls by 1 and bitCount[7]
        // rises by 1 net.
        do {
            int bits = desc.maxLength - 1;
            while (bitCount[bits] == 0) --bits;
            --bitCount[bits];
            bitCount[bits + 1] += 2;
            --bitCount[desc.maxLength];
            overflow -= 2;
        } while (overflow > 0);
        // Only the counts were repaired, so lengths are dealt out again. h walks back from the
        // least frequent node, which gives the longest lengths to the rarest symbols, and
        // optLength is corrected by the difference.
        for (int bits = desc.maxLength; bits != 0; --bits) {
            int n = bitCount[bits];
            while (n != 0) {
                const int m = heap[--h];
                if (m > desc.maxCode) continue;
                if (tree[m].len != bits) {
                    optLength += (static_cast<int64_t>(bits) - tree[m].len) *
                                 static_cast<int64_t>(tree[m].freq);
                    tree[m].len = static_cast<uint16_t>(bits);
                }
                --n;
            }
        }
    }

    // Huffman construction on the frequencies in the tree. The front of heap is a priority queue
    // while finished nodes pile up from its far end in the order GenerateBitLengths needs. It also
    // adds the cost of this tree's symbols to optLength, and to staticLength if there is a static
    // tree.
    void BuildTree(TreeDesc& desc) {
        TreeNode* tree = desc.tree;
        int maxCode = -1;
        heapLength = 0;
        heapMax = kHeapSize;
        for (int n = 0; n < desc.elements; ++n) {
            if (tree[n].freq != 0) {
                heap[++heapLength] = maxCode = n;
                depth[n] = 0;
            } else {
                tree[n].len = 0;
            }
        }
        // A code needs two symbols at least, so force some in.
        while (heapLength < 2) {
            // A block without matches has no distance symbols, so codes 0 and 1 are forced in.
            // They are not sent, so the cost that GenerateBitLengths will add for them is taken
            // off beforehand: one bit each here, and the static length of the symbol.
            const int node = heap[++heapLength] = maxCode < 2 ? ++maxCode : 0;
            tree[node].freq = 1;
            depth[node] = 0;
            --optLength;
            if (desc.staticTree != nullptr) staticLength -= desc.staticTree[node].len;
        }
        desc.maxCode = maxCode;
        for (int n = heapLength / 2; n >= 1; --n) DownHeap(tree, n);
        int node = desc.elements;
        do {
            const int n = heap[1];
            heap[1] = heap[heapLength--];
            DownHeap(tree, 1);
            const int m = heap[1];
            heap[--heapMax] = n;
            heap[--heapMax] = m;
            // Cannot overflow 16 bits: a block ends at 32767 symbols, to which the literal tree
            // adds one end code.
            tree[node].freq = static_cast<uint16_t>(tree[n].freq + tree[m].freq);
            depth[node] = static_cast<uint8_t>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
            tree[n].dad = tree[m].dad = static_cast<uint16_t>(node);
            heap[1] = node++;
            DownHeap(tree, 1);
        } while (heapLength >= 2);
        heap[--heapMax] = heap[1];
        GenerateBitLengths(desc);
        if (!GenerateCodes(tree, maxCode, bitCount)) Fail("inconsistent bit counts");
    }

    // Counts the bit-length codes that sending the tree will use.
    void ScanTree(TreeNode* tree, int maxCode) {
        int prevLen = -1;
        int nextLen = tree[0].len;
        int count = 0;
        int maxCount = 7;
        int minCount = 4;
        if (nextLen == 0) maxCount = 138, minCount = 3;
        // No real length equals this value, so the last run is closed at maxCode. SendTree relies
        // on the same entry still being in place.
        tree[maxCode + 1].len = 0xFFFF;  // guard
        for (int n = 0; n <= maxCode; ++n) {
            const int curLen = nextLen;
            nextLen = tree[n + 1].len;
            // Extends the run while the length repeats and the limit is not reached. The limit is
            // 7 for a new length, one plain code plus six repeats, 6 when the length continues the
            // previous run, and 138 for zeros.
            if (++count < maxCount && curLen == nextLen) continue;
            if (count < minCount) {
                blTree[curLen].freq = static_cast<uint16_t>(blTree[curLen].freq + count);
            } else if (curLen != 0) {
                if (curLen != prevLen) ++blTree[curLen].freq;
                ++blTree[kRep3To6].freq;
            } else if (count <= 10) {
                ++blTree[kRepZero3To10].freq;
            } else {
                ++blTree[kRepZero11To138].freq;
            }
            count = 0;
            prevLen = curLen;
            if (nextLen == 0) {
                maxCount = 138, minCount = 3;
            } else if (curLen == nextLen) {
                maxCount = 6, minCount = 3;
            } else {
                maxCount = 7, minCount = 4;
            }
        }
    }

    // Must split runs exactly as ScanTree does. Otherwise it could send a symbol that was never
    // counted and has no code, and optLength would no longer match the output.
    void SendTree(const TreeNode* tree, int maxCode) {
        int prevLen = -1;
        int nextLen = tree[0].len;
        int count = 0;
        int maxCount = 7;
        int minCount = 4;
        if (nextLen == 0) maxCount = 138, minCount = 3;
        for (int n = 0; n <= maxCode; ++n) {
            const int curLen = nextLen;
            nextLen = tree[n + 1].len;
            if (++count < maxCount && curLen == nextLen) continue;
            if (count < minCount) {
                do SendCode(curLen, blTree);
                while (--count != 0);
            } else if (curLen != 0) {
                // A repeat code refers to the length before it, so a new length is sent once by
                // itself. Five 8s after another length become one 8 and a repeat of 4, sent as 4 -
                // 3 = 1 in two bits.
                if (curLen != prevLen) {
                    SendCode(curLen, blTree);
                    --count;
                }
                if (count < 3 || count > 6) Fail(" 3_6?");
                SendCode(kRep3To6, blTree);
                SendBits(static_cast<uint32_t>(count - 3), 2);
            } else if (count <= 10) {
                SendCode(kRepZero3To10, blTree);
                SendBits(static_cast<uint32_t>(count - 3), 3);
            } else {
                SendCode(kRepZero11To138, blTree);
                SendBits(static_cast<uint32_t>(count - 11), 7);
            }
            count = 0;
            prevLen = curLen;
            if (nextLen == 0) {
                maxCount = 138, minCount = 3;
            } else if (curLen == nextLen) {
                maxCount = 6, minCount = 3;
            } else {
                maxCount = 7, minCount = 4;
            }
        }
    }

    // Needs the literal and distance trees finished, since it encodes their lengths. Returns the
    // index in kBlOrder of the last length worth sending.
    int BuildBlTree() {
        ScanTree(dynLTree, lDesc.maxCode);
        ScanTree(dynDTree, dDesc.maxCode);
        BuildTree(blDesc);
        int maxIndex;
        // Stops at 3 because the header cannot express fewer than four lengths. With all 19 sent,
        // the header adds 3 * 19 + 14 = 71 bits.
        for (maxIndex = kBlCodes - 1; maxIndex >= 3; --maxIndex) {
            if (blTree[kBlOrder[maxIndex]].len != 0) break;
        }
        optLength += 3 * (static_cast<uint64_t>(maxIndex) + 1) + 5 + 5 + 4;
        return maxIndex;
    }

    // The counts are sent minus their minimum so that they fit 5, 5 and 4 bits. lCodes is at least
    // 257 because the end code is always in use.
    void SendAllTrees(int lCodes, int dCodes, int blCodes) {
        if (lCodes < 257 || dCodes < 1 || blCodes < 4) Fail("not enough codes");
        if (lCodes > kLCodes || dCodes > kDCodes || blCodes > kBlCodes) Fail("too many codes");
        SendBits(static_cast<uint32_t>(lCodes - 257), 5);
        SendBits(static_cast<uint32_t>(dCodes - 1), 5);
        SendBits(static_cast<uint32_t>(blCodes - 4), 4);
        for (int rank = 0; rank < blCodes; ++rank) SendBits(blTree[kBlOrder[rank]].len, 3);
        SendTree(dynLTree, lCodes - 1);
        SendTree(dynDTree, dCodes - 1);
    }

    // Replays the symbols recorded by Tally with the given trees. A distance of 0 marks a literal;
    // otherwise literals[i] holds the match length minus kMinMatch.
    void CompressBlock(const TreeNode* lTree, const TreeNode* dTree) {
        for (uint32_t i = 0; i < lastLiteral; ++i) {
            uint32_t dist = distances[i];
            uint32_t lc = literals[i];
            if (dist == 0) {
                SendCode(static_cast<int>(lc), lTree);
                continue;
            }
            int code = tables->lengthCode[lc];
            SendCode(code + kLiterals + 1, lTree);
            int extra = kExtraLBits[code];
            // A match of length 12 has lc = 9 and code 8 with base 8, so it sends symbol 265 and
            // then 9 - 8 = 1 in one extra bit.
            if (extra != 0) SendBits(lc - static_cast<uint32_t>(tables->baseLength[code]), extra);
            --dist;
            code = DistCode(dist);
            if (code >= kDCodes) Fail("bad d_code");
            SendCode(code, dTree);
            extra = kExtraDBits[code];
            if (extra != 0) SendBits(dist - static_cast<uint32_t>(tables->baseDist[code]), extra);
        }
        SendCode(kEndBlock, lTree);
    }

    // Ends the block at strStart. The trees must be built first even if they are not used, since
    // building them is what yields both length totals.
    void FlushBlock(bool last) {
        const uint8_t* stored = blockStart >= 0 ? window + blockStart : nullptr;
        const uint64_t storedLength = static_cast<uint64_t>(strStart - blockStart);
        BuildTree(lDesc);
        BuildTree(dDesc);
        const int maxBlIndex = BuildBlTree();
        // Three bits of block header, and 7 to round up to whole bytes.
        uint64_t optBytes = (optLength + 3 + 7) >> 3;
        const uint64_t staticBytes = (staticLength + 3 + 7) >> 3;
        if (staticBytes <= optBytes) optBytes = staticBytes;
        // The 4 is the length field and its complement. Storing also needs the raw bytes to be in
        // the window still.
        if (storedLength + 4 <= optBytes && stored != nullptr) {
            SendBits((kStoredBlock << 1) + (last ? 1 : 0), 3);
            WindUp();
            PutByte(static_cast<uint8_t>(storedLength));
            PutByte(static_cast<uint8_t>(storedLength >> 8));
            PutByte(static_cast<uint8_t>(~storedLength));
            PutByte(static_cast<uint8_t>(~storedLength >> 8));
            for (uint64_t i = 0; i < storedLength; ++i) PutByte(stored[i]);
        } else if (staticBytes == optBytes) {
            SendBits((kStaticTrees << 1) + (last ? 1 : 0), 3);
            CompressBlock(tables->staticLTree, tables->staticDTree);
        } else {
            SendBits((kDynamicTrees << 1) + (last ? 1 : 0), 3);
            SendAllTrees(lDesc.maxCode + 1, dDesc.maxCode + 1, maxBlIndex + 1);
            CompressBlock(dynLTree, dynDTree);
        }
        InitBlock();
        if (last) WindUp();
        blockStart = strStart;
    }

    // Records a literal (dist 0) or a match; true when the block should end.
    bool Tally(uint32_t dist, uint32_t lc) {
        // There is no bounds check, so the caller has to flush the block as soon as this returns
        // true.
        literals[lastLiteral] = static_cast<uint8_t>(lc);
        distances[lastLiteral++] = static_cast<uint16_t>(dist);
        if (dist == 0) {
            ++dynLTree[lc].freq;
        } else {
            --dist;
            if (dist >= static_cast<uint32_t>(kMaxDistance) || lc > kMaxMatch - kMinMatch) {
                Fail("ct_tally: bad match");
            }
            ++dynLTree[tables->lengthCode[lc] + kLiterals + 1].freq;
            ++dynDTree[DistCode(dist)].freq;
            ++lastDistance;
        }
        // A block of mostly literals that already halves its input is ended
        // early, so the next one gets trees of its own.
        if (level > 2 && (lastLiteral & kEarlyCheckMask) == 0) {
            // Estimates 8 bits per symbol plus the distance cost. With 4096 symbols, 1500 of them
            // matches at 5 + 11 bits, that is 32768 + 24000 bits or 7096 bytes, so the block ends
            // once it covers at least 14194 input bytes.
            uint64_t outBits = static_cast<uint64_t>(lastLiteral) * 8;
            const uint64_t inLength = static_cast<uint64_t>(strStart - blockStart);
            for (int code = 0; code < kDCodes; ++code) {
                outBits += static_cast<uint64_t>(dynDTree[code].freq) * (5 + kExtraDBits[code]);
            }
            if (lastDistance < lastLiteral / 2 && (outBits >> 3) < inLength / 2) return true;
        }
        return lastLiteral == kLiteralBufferSize - 1 || lastDistance == kDistBufferSize;
    }

    // ---- matching

    void UpdateHash(uint8_t c) { insertHash = ((insertHash << kHashShift) ^ c) & kHashMask; }

    // Puts position s at the front of its chain and returns the previous front, the nearest
    // candidate for a match. Positions must be inserted in sequence, because the hash rolls on by
    // one byte per call.
    uint32_t InsertString(uint32_t s) {
        UpdateHash(window[s + kMinMatch - 1]);
        const uint32_t matchHead = head[insertHash];
        prev[s & kWindowMask] = static_cast<uint16_t>(matchHead);
        head[insertHash] = static_cast<uint16_t>(s);
        return matchHead;
    }

    // Reads more input behind the lookahead, first sliding the upper half of the window down if
    // strStart is near the end. A single call may add only a few bytes, so callers loop until
    // there is enough or endOfInput is set.
    void FillWindow() {
        uint32_t more = windowSize - lookahead - strStart;
        if (strStart >= static_cast<uint32_t>(kWindowSize + kMaxDistance)) {
            std::memcpy(window, window + kWindowSize, kWindowSize);
            // Everything that holds a window position moves with the data. Chain entries that
            // pointed into the discarded half become kNil, which ends their chains.
            matchStart -= kWindowSize;
            strStart -= kWindowSize;
            blockStart -= kWindowSize;
            for (int n = 0; n < kHashSize; ++n) {
                head[n] = static_cast<uint16_t>(head[n] >= kWindowSize ? head[n] - kWindowSize : 0);
            }
            for (int n = 0; n < kWindowSize; ++n) {
                prev[n] = static_cast<uint16_t>(prev[n] >= kWindowSize ? prev[n] - kWindowSize : 0);
            }
            more += kWindowSize;
        }
        if (endOfInput || failed) {
            endOfInput = true;
            return;
        }
        // Callers refill only with lookahead below 262, and without a slide strStart is at most
        // 65273, so at least 65536 - 65273 - 261 = 2 bytes should be free.
        if (more < 2) {
            Fail("more < 2");
            endOfInput = true;
            return;
        }
        uint32_t got = 0;
        if (!read(context, window + strStart + lookahead, more, &got)) {
            // endOfInput is set on failure as well, or the refill loops would not end.
            failed = true;
            endOfInput = true;
            return;
        }
        if (got == 0) {
            endOfInput = true;
        } else {
            lookahead += got;
        }
    }

    // Follows the chain from curMatch and sets matchStart if it finds a match longer than
    // prevLength; otherwise it returns prevLength and leaves matchStart alone. curMatch must not
    // be kNil and must lie within kMaxDistance. The result can run past the real input, so callers
    // cut it to lookahead.
    uint32_t LongestMatch(uint32_t curMatch) {
        uint32_t chainLength = maxChain;
        const uint8_t* scan = window + strStart;
        uint32_t bestLength = prevLength;
        const uint32_t limit =
            strStart > static_cast<uint32_t>(kMaxDistance) ? strStart - kMaxDistance : kNil;
        uint32_t nice = niceMatch;
        if (nice > lookahead) nice = lookahead;
        // With a good match already in hand, only a quarter of the chain is searched.
        if (prevLength >= goodMatch) chainLength >>= 2;
        const uint8_t* const strEnd = window + strStart + kMaxMatch;
        uint8_t scanEnd1 = scan[bestLength - 1];
        uint8_t scanEnd = scan[bestLength];
        do {
            const uint8_t* match = window + curMatch;
            // A longer match must agree at the current best length, so testing the bytes there
            // first rejects most candidates cheaply. The continue still runs the loop condition,
            // which steps to the next candidate.
            if (match[bestLength] != scanEnd || match[bestLength - 1] != scanEnd1 ||
                match[0] != scan[0] || match[1] != scan[1]) {
                continue;
            }
            const uint8_t* s = scan + 2;
            match += 2;
            while (s < strEnd && *s == *match) ++s, ++match;
            const auto length = static_cast<uint32_t>(s - scan);
            if (length > bestLength) {
                matchStart = curMatch;
                bestLength = length;
                if (length >= nice) break;
                scanEnd1 = scan[bestLength - 1];
                scanEnd = scan[bestLength];
            }
        } while ((curMatch = prev[curMatch & kWindowMask]) > limit && --chainLength != 0);
        return bestLength;
    }

    // Resets the state for a new stream and reads the first input. Clearing the window and chains
    // keeps data from an earlier run out of this one, and gives very short input defined bytes to
    // hash.
    void Start(int compressLevel) {
        level = compressLevel;
        const DeflateConfig& config = DeflateConfigOf(level);
        goodMatch = config.goodLength;
        maxLazy = config.maxLazy;
        niceMatch = config.niceLength;
        maxChain = config.maxChain;
        windowSize = 2 * kWindowSize;
        std::memset(head, 0, sizeof head);
        std::memset(prev, 0, sizeof prev);
        std::memset(window, 0, sizeof window);
        strStart = 0;
        blockStart = 0;
        lookahead = 0;
        matchStart = 0;
        prevLength = kMinMatch - 1;
        insertHash = 0;
        endOfInput = false;
        bitBuffer = 0;
        bitsValid = 0;
        outputCount = 0;
        failed = false;
        error = tables->error;
        if (error != nullptr) failed = true;
        lDesc = {dynLTree, tables->staticLTree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits, 0};
        dDesc = {dynDTree, tables->staticDTree, kExtraDBits, 0, kDCodes, kMaxBits, 0};
        blDesc = {blTree, nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits, 0};
        InitBlock();
        while (lookahead < static_cast<uint32_t>(kMinLookahead) && !endOfInput) FillWindow();
        // Primes the hash with the first two bytes; InsertString adds the third for position 0.
        for (int j = 0; j < kMinMatch - 1; ++j) UpdateHash(window[j]);
    }

    // Lazy evaluation: a match is kept only when the next position does
    // not start a longer one.
    void DeflateLazy() {
        uint32_t matchLength = kMinMatch - 1;
        bool matchAvailable = false;
        while (lookahead != 0 && !failed) {
            const uint32_t hashHead = InsertString(strStart);
            // The match found at the previous position is still undecided here; prevLength and
            // prevMatch keep it while the current position is searched. A previous length of
            // maxLazy or more skips that search.
            prevLength = matchLength;
            const uint32_t prevMatch = matchStart;
            matchLength = kMinMatch - 1;
            if (hashHead != kNil && prevLength < maxLazy &&
                strStart - hashHead <= static_cast<uint32_t>(kMaxDistance)) {
                matchLength = LongestMatch(hashHead);
                if (matchLength > lookahead) matchLength = lookahead;
                if (matchLength == kMinMatch && strStart - matchStart > kTooFar) {
                    matchLength = kMinMatch - 1;
                }
            }
            // A tie goes to the earlier match. It began at strStart - 1, hence the distance taken
            // from there.
            if (prevLength >= kMinMatch && matchLength <= prevLength) {
                const bool flush = Tally(strStart - 1 - prevMatch, prevLength - kMinMatch);
                lookahead -= prevLength - 1;
                // Two of the match's positions are already in the chains, so only the rest are
                // inserted. For a match of 5 at position 100, strStart is 101; 102 to 104 are
                // inserted and scanning resumes at 105.
                prevLength -= 2;
                do {
                    ++strStart;
                    InsertString(strStart);
                } while (--prevLength != 0);
                matchAvailable = false;
                matchLength = kMinMatch - 1;
                ++strStart;
                if (flush) FlushBlock(false);
            } else if (matchAvailable) {
                // The byte before strStart proved to be a literal. Flushing comes before the
                // increment because the byte at strStart is still pending and belongs to the next
                // block.
                if (Tally(0, window[strStart - 1])) FlushBlock(false);
                ++strStart;
                --lookahead;
            } else {
                matchAvailable = true;
                ++strStart;
                --lookahead;
            }
            if (strStart > windowSize) Fail("wild scan");
            while (lookahead < static_cast<uint32_t>(kMinLookahead) && !endOfInput) FillWindow();
        }
        // The last pending byte. The result can be ignored, since Compress flushes the final block
        // next.
        if (matchAvailable) Tally(0, window[strStart - 1]);
    }

    // Without lazy evaluation: every match found is taken at once.
    void DeflateFast() {
        uint32_t matchLength = 0;
        // Stays at 2 for the whole run, so LongestMatch reports only matches of at least kMinMatch
        // as an improvement.
        prevLength = kMinMatch - 1;
        while (lookahead != 0 && !failed) {
            const uint32_t hashHead = InsertString(strStart);
            if (hashHead != kNil && strStart - hashHead <= static_cast<uint32_t>(kMaxDistance)) {
                matchLength = LongestMatch(hashHead);
                if (matchLength > lookahead) matchLength = lookahead;
            }
            bool flush;
            if (matchLength >= kMinMatch) {
                flush = Tally(strStart - matchStart, matchLength - kMinMatch);
                lookahead -= matchLength;
                // At these levels maxLazy limits insertion instead: longer matches are skipped
                // without entering their positions into the chains, which saves time but hides
                // them from later searches.
                if (matchLength <= maxLazy) {
                    --matchLength;
                    do {
                        ++strStart;
                        InsertString(strStart);
                    } while (--matchLength != 0);
                    ++strStart;
                } else {
                    strStart += matchLength;
                    matchLength = 0;
                    // The skipped bytes never reached the rolling hash, so it is restarted from
                    // the next two; InsertString supplies the third.
                    insertHash = window[strStart];
                    UpdateHash(window[strStart + 1]);
                }
            } else {
                flush = Tally(0, window[strStart]);
                --lookahead;
                ++strStart;
            }
            if (flush) FlushBlock(false);
            while (lookahead < static_cast<uint32_t>(kMinLookahead) && !endOfInput) FillWindow();
        }
    }
};

// Allocation failure does not throw; Compress then returns false.
ZipDeflater::ZipDeflater() : state_(new (std::nothrow) State) {
    if (state_ != nullptr) state_->tables = BuildCodeTables();
}

ZipDeflater::~ZipDeflater() {
    delete state_;
}

// Null after a failed Compress means that the state could not be allocated or that a callback
// reported failure.
const char* ZipDeflater::error() const {
    return state_ != nullptr ? state_->error : nullptr;
}

bool ZipDeflater::Compress(int level, DeflateRead read, DeflateWrite write, void* context) {
    if (state_ == nullptr) return false;
    State& s = *state_;
    s.read = read;
    s.write = write;
    s.context = context;
    // Rejected before Start, so neither callback has been called.
    if (level < kDeflateMinLevel || level > kDeflateLevelLimit) {
        s.error = "bad pack level";
        return false;
    }
    s.Start(level);
    if (s.failed) return false;
    if (level <= 3) {
        s.DeflateFast();
    } else {
        s.DeflateLazy();
    }
    // Empty input still produces a block: 3 header bits and the 7-bit static end code, padded to
    // two bytes.
    if (!s.failed) s.FlushBlock(true);
    // Delivers the rest of the output buffer. This write can fail too, so the result is read only
    // afterwards.
    s.FlushOutput();
    return !s.failed;
}

}  // namespace shell
