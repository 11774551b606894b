// The core library's vector functions (Vector to length, sort and indexOf),
// the 2-D splines through a vector's points, and 64-bit integers held as
// binary values.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>

#include "runtime/base/base_array.h"
#include "script/library/builtin_functions.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

constexpr uint32_t kNum = kScriptNumber;
constexpr uint32_t kVector = kScriptVector;
constexpr uint32_t kInteger = kScriptNumber | kScriptBinary;
// Parameter step of the spline walk.
constexpr float kSplineStep = 1.0f / 16.0f;
// A strict spline's tangent is at most this many times the segment's chord.
constexpr float kStrictTangentLimit = 3.0f;
constexpr float kByteMax = 255.0f;

// The components of the argument's own storage, made private: its
// variable's node when it has one (so every name of it sees the change).
float* WritableComponents(ScriptValue& vector, int32_t* n) {
    String* text = &vector.text;
    if (vector.variable != nullptr && vector.variable->node != nullptr) {
        vector.text.Release();
        text = &vector.variable->node->text;
    }
    *n = text->Length() / 4;
    return *n > 0 ? reinterpret_cast<float*>(text->MakeWritable()) : nullptr;
}

int32_t MakeVector(NativeCall* call) {
    const int32_t n = TruncateToInt32(call->arguments[0].number);
    if (n < 0) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[0]);
        return 0;
    }
    float* out = call->result->MakeVector(n);
    if (out != nullptr) {
        std::fill(out, out + n, 0.0f);
    } else if (n > 0) {
        call->result->Clear();
    }
    return 0;
}

void Fill(NativeCall* call, float value) {
    int32_t n;
    float* c = WritableComponents(call->arguments[0], &n);
    if (c != nullptr) std::fill(c, c + n, value);
}
int32_t Clear(NativeCall* call) {
    Fill(call, 0.0f);
    return 0;
}
int32_t ClearTo(NativeCall* call) {
    Fill(call, call->arguments[1].number);
    return 0;
}

int32_t SetComponent(NativeCall* call) {
    ScriptValue& vector = call->arguments[0];
    const int32_t i = TruncateToInt32(call->arguments[1].number);
    if (i < 0 || i >= vector.VectorCount()) {
        ReportCallValueError(call, kInvalidVectorIndex, call->arguments[1]);
        return 0;
    }
    int32_t n;
    float* c = WritableComponents(vector, &n);
    if (c != nullptr && i < n) c[i] = call->arguments[2].number;
    return 0;
}

int32_t GetComponent(NativeCall* call) {
    const ScriptValue& vector = call->arguments[0];
    const int32_t i = TruncateToInt32(call->arguments[1].number);
    if (i >= 0 && i < vector.VectorCount()) call->result->SetNumber(vector.VectorData()[i]);
    return 0;
}

// The vector variable of argument 0 becomes the components given.
void StoreVector(NativeCall* call, const float* components, int32_t n) {
    ScriptValue value;
    value.SetVector(n, components);
    call->caller->AssignVariable(call->arguments[0].variable, value, true);
}

bool VectorVariable(NativeCall* call) {
    if (call->arguments[0].variable != nullptr && call->caller != nullptr) return true;
    ReportCallError(call, kVectorVariableRequired);
    return false;
}

void AppendComponents(NativeCall* call, const float* more, int32_t m) {
    if (!VectorVariable(call)) return;
    const ScriptValue& vector = call->arguments[0];
    const int32_t n = vector.VectorCount();
    baseArray<float> joined;
    if (n + m > 0 && joined.Grow(n + m) < 0) return;
    if (n > 0) memcpy(joined.data, vector.VectorData(), sizeof(float) * static_cast<size_t>(n));
    if (m > 0) memcpy(joined.data + n, more, sizeof(float) * static_cast<size_t>(m));
    StoreVector(call, joined.data, n + m);
}
int32_t AppendNumber(NativeCall* call) {
    AppendComponents(call, &call->arguments[1].number, 1);
    return 0;
}
int32_t AppendVector(NativeCall* call) {
    // A copy: the second vector may be the first variable itself.
    const String more = call->arguments[1].text;
    AppendComponents(call, reinterpret_cast<const float*>(more.Data()), more.Length() / 4);
    return 0;
}

int32_t Delete(NativeCall* call) {
    if (!VectorVariable(call)) return 0;
    const ScriptValue& vector = call->arguments[0];
    const int32_t n = vector.VectorCount();
    const int32_t at = TruncateToInt32(call->arguments[1].number);
    const int32_t count = call->argumentCount > 2 ? TruncateToInt32(call->arguments[2].number) : 1;
    if (count == 0) return 0;
    if (at < 0 || at >= n) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[1]);
        return 0;
    }
    if (count < 0 || count > n - at) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[2]);
        return 0;
    }
    baseArray<float> kept;
    if (n - count > 0 && kept.Grow(n - count) < 0) return 0;
    const float* c = vector.VectorData();
    std::copy(c, c + at, kept.data);
    std::copy(c + at + count, c + n, kept.data + at);
    StoreVector(call, kept.data, n - count);
    return 0;
}

// The sum of squares in double: a float square passes the float range for
// components from about 1.9e19 (a length of inf) and vanishes below about
// 1e-23 (a length of 0), though the length itself is a float.
double Square(float x) {
    return static_cast<double>(x) * static_cast<double>(x);
}
int32_t Length2(NativeCall* call) {
    const float* c = call->arguments[0].VectorData();
    call->result->SetNumber(static_cast<float>(std::sqrt(Square(c[0]) + Square(c[1]))));
    return 0;
}
int32_t Length3(NativeCall* call) {
    const float* c = call->arguments[0].VectorData();
    call->result->SetNumber(
        static_cast<float>(std::sqrt(Square(c[0]) + Square(c[1]) + Square(c[2]))));
    return 0;
}

int32_t SortVector(NativeCall* call) {
    const ScriptValue& vector = call->arguments[0];
    const ScriptValue& keys = call->arguments[1];
    const int32_t n = vector.VectorCount();
    if (n != keys.VectorCount()) {
        ReportCallError(call, kArgumentSizeMismatch);
        return 0;
    }
    baseArray<int32_t> order;
    if (n > 0 && order.Grow(n) < 0) return 0;
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    const float* k = keys.VectorData();
    if (std::none_of(k, k + n, [](float x) { return std::isnan(x); })) {
        std::stable_sort(order.begin(), order.end(),
                         [k](int32_t a, int32_t b) { return k[a] < k[b]; });
    } else {
        // NaN keys: the repeated adjacent exchanges themselves.
        for (bool exchanged = true; exchanged;) {
            exchanged = false;
            for (int32_t i = 0; i + 1 < n; ++i) {
                if (k[order[i]] > k[order[i + 1]]) {
                    std::swap(order[i], order[i + 1]);
                    exchanged = true;
                }
            }
        }
    }
    // Read before the result is written: it may be one of the arguments.
    baseArray<float> sorted;
    if (n > 0 && sorted.Grow(n) < 0) return 0;
    for (int32_t i = 0; i < n; ++i) sorted[i] = vector.VectorData()[order[i]];
    call->result->SetVector(n, sorted.data);
    return 0;
}

int32_t IndexOfComponent(NativeCall* call) {
    const ScriptValue& vector = call->arguments[0];
    const float wanted = call->arguments[1].number;
    const float* c = vector.VectorData();
    int32_t found = -1;
    for (int32_t i = 0; i < vector.VectorCount() && found < 0; ++i) {
        if (memcmp(&c[i], &wanted, sizeof(float)) == 0) found = i;
    }
    call->result->SetNumber(static_cast<float>(found));
    return 0;
}

// ---------------------------------------------------------------------------
// Splines through n points (x, y): cubic Hermite segments whose end tangents
// are the mean of the neighbouring chords.

struct Spline {
    const float* points;
    int32_t n;
    bool strict;

    float At(int32_t i, int32_t axis) const { return points[2 * i + axis]; }
};

// The tangent of a strict spline: none at a turn, and at most 3 chords.
float StrictTangent(float tangent, float before, float after, float chord) {
    if (!(before * after > 0.0f)) return 0.0f;
    if (chord != 0.0f && tangent / chord > kStrictTangentLimit) {
        return kStrictTangentLimit * chord;
    }
    return tangent;
}

void SplinePoint(const Spline& spline, int32_t s, float u, float out[2]) {
    const float u2 = u * u;
    const float u3 = u2 * u;
    for (int32_t axis = 0; axis < 2; ++axis) {
        const float p0 = spline.At(s, axis);
        const float p1 = spline.At(s + 1, axis);
        const float h = s > 0 ? p0 - spline.At(s - 1, axis) : 0.0f;
        const float d = p1 - p0;
        const float m = s + 2 <= spline.n - 1 ? spline.At(s + 2, axis) - p1 : 0.0f;
        float t0 = (h + d) / 2.0f;
        float t1 = (d + m) / 2.0f;
        if (spline.strict) {
            t0 = StrictTangent(t0, h, d, d);
            t1 = StrictTangent(t1, d, m, d);
        }
        out[axis] = t0 * (u3 - 2.0f * u2 + u) + p0 * (2.0f * u3 - 3.0f * u2 + 1.0f) +
                    p1 * (3.0f * u2 - 2.0f * u3) + t1 * (u3 - u2);
    }
}

// Segment and position in it of parameter t (t below 0 is the start).
void SplineSegment(const Spline& spline, float t, int32_t* s, float* u) {
    const float f = std::floor(t);
    if (!(f >= 0.0f)) {
        *s = 0;
        *u = 0.0f;
    } else if (f < static_cast<float>(spline.n - 1)) {
        *s = static_cast<int32_t>(f);
        *u = t - f;
    } else {
        *s = spline.n - 2;
        *u = 1.0f;
    }
}

// False (no result) for a vector of fewer than two points.
bool MakeSpline(NativeCall* call, bool strict, Spline* spline) {
    const ScriptValue& vector = call->arguments[0];
    spline->points = vector.VectorData();
    spline->n = vector.VectorCount() / 2;
    spline->strict = strict;
    return spline->n >= 2;
}

template <bool kStrict>
int32_t SplineAt(NativeCall* call) {
    Spline spline;
    if (!MakeSpline(call, kStrict, &spline)) return 0;
    int32_t s;
    float u;
    SplineSegment(spline, call->arguments[1].number, &s, &u);
    float point[2];
    SplinePoint(spline, s, u, point);
    call->result->SetVector(2, point);
    return 0;
}

// Walks the spline from parameter t in steps of 1/16 until the chords
// covered reach the distance; the last step is interpolated.
template <bool kStrict>
int32_t AdvanceSpline(NativeCall* call) {
    Spline spline;
    if (!MakeSpline(call, kStrict, &spline)) return 0;
    int32_t s;
    float u;
    SplineSegment(spline, call->arguments[1].number, &s, &u);
    float remaining = call->arguments[2].number;
    float point[2];
    SplinePoint(spline, s, u, point);
    float previous = static_cast<float>(s) + u;
    for (;;) {
        u += kSplineStep;
        if (u > 1.0f) {
            if (s == spline.n - 2) {
                u = 1.0f;
            } else {
                u = 0.0f;
                ++s;
            }
        }
        float next[2];
        SplinePoint(spline, s, u, next);
        const float dx = next[0] - point[0];
        const float dy = next[1] - point[1];
        const float chord = std::sqrt(dx * dx + dy * dy);
        const float reached = static_cast<float>(s) + u;
        // The walk ends on the end point of the last segment. A zero step
        // elsewhere (a segment's end met again as the next one's start, a
        // pause of the curve) goes on.
        if (s == spline.n - 2 && u == 1.0f && reached == previous) {
            call->result->SetNumber(reached);
            return 0;
        }
        if (chord != 0.0f) {
            if (chord >= remaining) {
                const float k = remaining / chord;
                call->result->SetNumber(reached * k + previous * (1.0f - k));
                return 0;
            }
            remaining -= chord;
        }
        point[0] = next[0];
        point[1] = next[1];
        previous = reached;
    }
}

// ---------------------------------------------------------------------------
// 64-bit integers

int32_t NumOfBinary(NativeCall* call) {
    call->result->SetNumber(static_cast<float>(BinaryToInt64(call->arguments[0].text.View())));
    return 0;
}

int32_t BinaryOfNumber(NativeCall* call) {
    // NaN, the infinities and magnitudes past 2^63 have no 64-bit integer.
    const float x = call->arguments[0].number;
    if (!(x >= -9223372036854775808.0f && x < 9223372036854775808.0f)) {
        ReportCallValueError(call, kParameterOutOfRange, call->arguments[0]);
        return 0;
    }
    SetBinaryInt64(*call->result, TruncateToInt64(x));
    return 0;
}

int32_t BinaryOfVector(NativeCall* call) {
    const ScriptValue& vector = call->arguments[0];
    const int32_t n = vector.VectorCount();
    String bytes;
    char* out = bytes.Allocate(n);
    for (int32_t i = 0; i < n && out != nullptr; ++i) {
        const float c = vector.VectorData()[i];
        // NaN compares false both ways and ends as 0.
        const float clamped = c > kByteMax ? kByteMax : (c > 0.0f ? c : 0.0f);
        out[i] = static_cast<char>(static_cast<uint8_t>(clamped));
    }
    call->result->SetString(bytes.View());
    call->result->type = kScriptBinary;
    return 0;
}

// A num operand is truncated to 32 bits and sign-extended.
uint64_t IntegerOperand(const ScriptValue& value) {
    if (value.type == kScriptBinary) {
        return static_cast<uint64_t>(BinaryToInt64(value.text.View()));
    }
    return static_cast<uint64_t>(int64_t{TruncateToInt32(value.number)});
}

template <typename Op>
int32_t Integer(NativeCall* call) {
    const uint64_t a = IntegerOperand(call->arguments[0]);
    const uint64_t b = IntegerOperand(call->arguments[1]);
    SetBinaryInt64(*call->result, static_cast<int64_t>(Op()(a, b)));
    return 0;
}

}  // namespace

void RegisterVectorFunctions(NativeModuleTable& table) {
    static const NativeFunctionRecord records[] = {
        {MakeVector, 0, "Vector", {kNum}},
        {Clear, 0, "clear", {kVector}},
        {ClearTo, 0, "clear", {kVector, kNum}},
        {SetComponent, 0, "setValue", {kVector, kNum, kNum}},
        {GetComponent, 0, "getValue", {kVector, kNum}},
        {AppendNumber, 0, "append", {kVector, kNum}},
        {AppendVector, 0, "append", {kVector, kVector}},
        {Delete, 0, "delete", {kVector, kNum, kNum | kArgOptional}},
        {Length2, 0, "length", {kArgVector2}},
        {Length3, 0, "length", {kArgVector3}},
        {SortVector, 0, "sort", {kVector, kVector}},
        {IndexOfComponent, 0, "indexOf", {kVector, kNum}},
        {SplineAt<false>, 0, "spline2d_smooth", {kVector, kNum}},
        {SplineAt<true>, 0, "spline2d_strict", {kVector, kNum}},
        {AdvanceSpline<false>, 0, "advance_spline2d_smooth", {kVector, kNum, kNum}},
        {AdvanceSpline<true>, 0, "advance_spline2d_strict", {kVector, kNum, kNum}},
        {NumOfBinary, 0, "num", {kScriptBinary}},
        {BinaryOfNumber, 0, "binary", {kNum}},
        {BinaryOfVector, 0, "binary", {kVector}},
        {Integer<std::minus<uint64_t>>, 0, "sub", {kInteger, kInteger}},
        {Integer<std::plus<uint64_t>>, 0, "add", {kInteger, kInteger}},
        {Integer<std::multiplies<uint64_t>>, 0, "mul", {kInteger, kInteger}},
    };
    table.RegisterFunctions(TextRef(), records, static_cast<int32_t>(std::size(records)));
}

}  // namespace script
