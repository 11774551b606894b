// The GPU layer against raw OpenGL doing the same work in the same run:
// many small draws (the per-call cost of the layer) and large textured
// draws (triangles per second). Prints the layer's overhead in percent.
// Each arm runs several times, the arms' runs shuffled together, and the
// overhead compares medians (and fastest runs): on a machine shared with
// other work a single run of each says little.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/shader_code.h"

using namespace platform::gpu;

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr int kDrawsPerIteration = 1000;
constexpr int kBigTriangles = 10000;
constexpr int kRepetitions = 5;

// 20 bytes with no padding: position at offset 0, uv at offset 12. Those offsets are written out
// by hand both in the layer's vertex declaration and in the raw GL attribute pointers, so a change
// here must be made in both.
struct Vertex {
    float x, y, z, u, v;
};

// Small triangles for the call benchmark, then a grid of triangles over
// the whole target for the fill benchmark.
std::vector<Vertex> MakeVertices() {
    // The order is relied on by the draws: first 1000 small triangles (vertices 0 to 2999), then
    // 10000 large ones starting at vertex 3 * kDrawsPerIteration. That makes 63000 vertices, or
    // 1260000 bytes.
    std::vector<Vertex> v;
    for (int i = 0; i < kDrawsPerIteration; ++i) {
        // Lays the small triangles out in 40 columns and 25 rows, which together make up
        // kDrawsPerIteration. Triangle 41 is in column 1, row 1, at x = -0.95, y = -0.92.
        const float x = -1.0f + 2.0f * float(i % 40) / 40.0f,
                    y = -1.0f + 2.0f * float(i / 40) / 25.0f;
        v.push_back({x, y, 0.5f, 0.0f, 0.0f});
        // A side of 0.01 in clip space is 6.4 pixels across and 3.6 pixels high on the 1280 by 720
        // target, so filling costs little beside the call itself.
        v.push_back({x + 0.01f, y, 0.5f, 1.0f, 0.0f});
        v.push_back({x, y + 0.01f, 0.5f, 0.0f, 1.0f});
    }
    // Two triangles to a cell: 10000 / 2 / 100 gives 50 rows. Each cell covers 12.8 by 14.4
    // pixels, and the grid as a whole covers the target once.
    constexpr int kColumns = 100, kRows = kBigTriangles / 2 / kColumns;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            const float x0 = -1.0f + 2.0f * float(c) / kColumns, x1 = x0 + 2.0f / kColumns;
            const float y0 = -1.0f + 2.0f * float(r) / kRows, y1 = y0 + 2.0f / kRows;
            // Corners go round from the top left: a, b, d, e, and the cell is split along a to d.
            // These triangles wind clockwise while the small ones wind counter-clockwise, so
            // culling either side would remove one of the two sets.
            const Vertex a = {x0, y1, 0.5f, 0, 0}, b = {x1, y1, 0.5f, 1, 0},
                         d = {x1, y0, 0.5f, 1, 1}, e = {x0, y0, 0.5f, 0, 1};
            v.insert(v.end(), {a, b, d, a, d, e});
        }
    return v;
}

// Has no version line, unlike the raw GL source, because it goes through BuildShaderCode.
// Otherwise both arms run the same vertex shader, with the same attribute locations 0 and 6.
constexpr const char* kVertexBody =
    "layout(location = 0) in vec4 position;\n"
    "layout(location = 6) in vec2 uv;\n"
    "out vec2 vUv;\n"
    "void main() { gl_Position = position; vUv = uv; }\n";
// oC0 and c are used without being declared in this text. c[0] is the tint that
// SetPixelShaderConstantF sets at register 0, the counterpart of the raw shader's colour uniform.
constexpr const char* kPixelBody =
    "uniform sampler2D s0;\nin vec2 vUv;\n"
    "void main() { oC0 = texture(s0, vUv) * c[0]; }\n";

// Needs at least one value, since it dereferences the iterator; the library passes one time for
// each repetition.
double Minimum(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// Wall-clock time is used because a driver may draw on threads of its own, which the calling
// thread's CPU time leaves out. The name "min" given here is the one that main looks up beside the
// library's own "median".
void Repeated(benchmark::internal::Benchmark* b) {
    b->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly()
        ->ComputeStatistics("min", Minimum);
}

// ---------------------------------------------------------------------------
// Through the layer

struct LayerScene {
    // Each pointer holds one reference that Open obtains and Close releases; they start as null so
    // that Close can tell whether there is a device.
    Direct3D* d3d = nullptr;
    Device* device = nullptr;
    VertexBuffer* buffer = nullptr;
    VertexDeclaration* declaration = nullptr;
    VertexShader* vs = nullptr;
    PixelShader* ps = nullptr;
    Texture* texture = nullptr;
    Query* event = nullptr;

    // Makes the device, uploads the geometry and texture, and sets all the state that stays the
    // same, so the timed loops contain only constants, draws and the wait. False means that no
    // device could be made, and the benchmark is then skipped.
    bool Open() {
        // llvmpipe reads this when it starts, so it has to be set before the device is created.
        // The last argument, 0, keeps a value the user has already set.
        setenv("LP_NUM_THREADS", "2", 0);
        d3d = Direct3DCreate9(kSdkVersion);
        PresentParameters p = {};
        p.backBufferWidth = kWidth;
        p.backBufferHeight = kHeight;
        p.backBufferFormat = Format::X8R8G8B8;
        p.windowed = 1;
        if (d3d == nullptr ||
            Failed(d3d->CreateDevice(0, DeviceType::Hal, nullptr, 0, &p, &device)))
            return false;
        const std::vector<Vertex> vertices = MakeVertices();
        const uint32_t bytes = uint32_t(vertices.size() * sizeof(Vertex));
        device->CreateVertexBuffer(bytes, kUsageWriteOnly, 0, Pool::Managed, &buffer);
        void* data = nullptr;
        buffer->Lock(0, 0, &data, 0);
        memcpy(data, vertices.data(), bytes);
        buffer->Unlock();
        // Position is three floats, 12 bytes, so uv starts at 12. The list carries no length;
        // kDeclEnd marks where it stops.
        const VertexElement elements[] = {{0, 0, DeclType::Float3, 0, DeclUsage::Position, 0},
                                          {0, 12, DeclType::Float2, 0, DeclUsage::TexCoord, 0},
                                          kDeclEnd};
        device->CreateVertexDeclaration(elements, &declaration);
        const auto vsCode = BuildShaderCode(ShaderKind::Vertex, kVertexBody);
        const auto psCode = BuildShaderCode(ShaderKind::Pixel, kPixelBody);
        device->CreateVertexShader(vsCode.data(), &vs);
        device->CreatePixelShader(psCode.data(), &ps);
        device->CreateTexture(64, 64, 1, 0, Format::A8R8G8B8, Pool::Managed, &texture);
        LockedRect locked;
        texture->LockRect(0, &locked, nullptr, 0);
        // The unsigned product wraps at 32 bits and scatters the colours, while the OR forces
        // alpha to 255: k = 0 gives 0xFF000000 and k = 1 gives 0xFF3779B1. The raw arm fills its
        // texture with the same formula.
        for (int k = 0; k < 64 * 64; ++k)
            static_cast<uint32_t*>(locked.bits)[k] = 0xFF000000u | uint32_t(k * 2654435761u);
        texture->UnlockRect(0);
        device->CreateQuery(QueryType::Event, &event);
        device->SetVertexDeclaration(declaration);
        device->SetStreamSource(0, buffer, 0, sizeof(Vertex));
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        device->SetTexture(0, texture);
        device->SetRenderState(RenderState::ZEnable, 0);
        // The two sets of triangles wind in opposite directions, so both are drawn only with
        // culling off.
        device->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
        device->SetSamplerState(0, SamplerState::MinFilter, uint32_t(TextureFilter::Linear));
        device->SetSamplerState(0, SamplerState::MagFilter, uint32_t(TextureFilter::Linear));
        return true;
    }

    // Waits until the GPU has passed the event, which makes the time cover the drawing and not
    // just the queuing of commands. The flush flag matters: without it the event might sit
    // unsubmitted while this loop spins.
    void Finish() {
        event->Issue(kIssueEnd);
        while (event->GetData(nullptr, 0, kGetDataFlush) == kFalse) {
        }
    }

    // Unbinds everything first so that no object is still in use by the device when it is
    // released, then releases the objects, the device and finally d3d, the reverse of the order of
    // creation.
    void Close() {
        if (device != nullptr) {
            device->SetTexture(0, nullptr);
            device->SetStreamSource(0, nullptr, 0, 0);
            device->SetVertexDeclaration(nullptr);
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
            for (Unknown* o :
                 std::initializer_list<Unknown*>{event, texture, ps, vs, declaration, buffer})
                o->Release();
            device->Release();
        }
        if (d3d != nullptr) d3d->Release();
    }
};

// One iteration is 1000 pairs of a constant update and a single-triangle draw, followed by one
// wait, so the time is mostly the cost of calls.
void BM_LayerDrawCalls(benchmark::State& state) {
    LayerScene scene;
    if (!scene.Open()) {
        state.SkipWithError("no device");
        return;
    }
    float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    auto draw = [&] {
        for (int i = 0; i < kDrawsPerIteration; ++i) {
            // Neighbouring draws get different values (i = 255 gives 1.0, i = 256 gives 0.0), so
            // the constant really changes before each draw.
            colour[1] = float(i & 255) / 255.0f;
            scene.device->SetPixelShaderConstantF(0, colour, 1);
            scene.device->DrawPrimitive(PrimitiveType::TriangleList, uint32_t(3 * i), 1);
        }
        scene.Finish();
    };
    draw();  // links the program and lets llvmpipe compile its variant first
    for (auto _ : state) draw();
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
    scene.Close();
}
BENCHMARK(BM_LayerDrawCalls)->Apply(Repeated);

// One call draws all 10000 large triangles, so the layer's cost per call is spread thin and the
// time is mostly vertex work and filling.
void BM_LayerTriangles(benchmark::State& state) {
    LayerScene scene;
    if (!scene.Open()) {
        state.SkipWithError("no device");
        return;
    }
    const float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    scene.device->SetPixelShaderConstantF(0, colour, 1);
    auto draw = [&] {
        // The start is given in vertices, just past the small triangles, but the size in
        // triangles; the raw arm's glDrawArrays takes both in vertices.
        scene.device->DrawPrimitive(PrimitiveType::TriangleList, 3 * kDrawsPerIteration,
                                    kBigTriangles);
        scene.Finish();
    };
    // As in the other benchmarks, one untimed draw takes the first-use costs out of the
    // measurement.
    draw();
    for (auto _ : state) draw();
    state.SetItemsProcessed(state.iterations() * kBigTriangles);
    scene.Close();
}
BENCHMARK(BM_LayerTriangles)->Apply(Repeated);

// ---------------------------------------------------------------------------
// Raw GL on the same kind of context: a device only supplies the context.

struct RawScene {
    // Has to stay open for as long as the GL objects below exist, because they live in its
    // context.
    LayerScene host;
    GLuint program = 0, buffer = 0, vao = 0, texture = 0, framebuffer = 0, target = 0;
    GLint colourLocation = -1;

    bool Open() {
        // Comes first, since the GL calls below need a current context. Opening the host also
        // leaves its own bindings and state behind, which is why the rest of this method sets
        // everything it depends on.
        if (!host.Open()) return false;
        const char* vs =
            "#version 330 core\n"
            "layout(location = 0) in vec4 position;\nlayout(location = 6) in vec2 uv;\n"
            "out vec2 vUv;\nvoid main() { gl_Position = position; vUv = uv; }\n";
        const char* ps =
            "#version 330 core\nuniform sampler2D s0;\nuniform vec4 colour;\nin vec2 vUv;\n"
            "out vec4 o;\nvoid main() { o = texture(s0, vUv) * colour; }\n";
        GLuint v = glCreateShader(GL_VERTEX_SHADER), f = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(v, 1, &vs, nullptr);
        glShaderSource(f, 1, &ps, nullptr);
        glCompileShader(v);
        glCompileShader(f);
        program = glCreateProgram();
        glAttachShader(program, v);
        glAttachShader(program, f);
        glLinkProgram(program);
        glUseProgram(program);
        colourLocation = glGetUniformLocation(program, "colour");
        // Points the sampler at texture unit 0. glUniform calls act on the program in use, so
        // glUseProgram has to come before them.
        glUniform1i(glGetUniformLocation(program, "s0"), 0);
        const std::vector<Vertex> vertices = MakeVertices();
        glGenVertexArrays(1, &vao);
        // The attribute setup below is recorded in the bound vertex array, and each pointer call
        // captures the buffer bound at that moment, so the vertex array and the buffer are both
        // bound before it.
        glBindVertexArray(vao);
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data(),
                     GL_STATIC_DRAW);
        // Supplies three floats for a vec4 input; GL fills in w as 1, so the positions pass
        // through as clip coordinates.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(12));
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(6);
        std::vector<uint32_t> texels(64 * 64);
        for (int k = 0; k < 64 * 64; ++k) texels[k] = 0xFF000000u | uint32_t(k * 2654435761u);
        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     texels.data());
        // Needed for more than matching the layer's filter: GL's default minifying filter expects
        // mipmaps, and with level 0 alone the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // A sampler object left bound to unit 0 would override the filters just set on the
        // texture.
        glBindSampler(0, 0);
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     nullptr);
        // Creating the target took over the binding on unit 0. Without binding the source texture
        // again, the draws would sample the very texture they render into.
        glBindTexture(GL_TEXTURE_2D, texture);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        glViewport(0, 0, kWidth, kHeight);
        // Depth test, culling, blending, scissor and colour mask could still be set from the
        // host's use of the context, and each could change how many pixels are written.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        return true;
    }

    // Deletes the raw objects while the context still exists; host.Close comes last because it
    // releases the device.
    void Close() {
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &texture);
        glDeleteTextures(1, &target);
        glDeleteBuffers(1, &buffer);
        glDeleteVertexArrays(1, &vao);
        glDeleteProgram(program);
        host.Close();
    }
};

// Mirrors BM_LayerDrawCalls step by step: the same triangles, the same changing colour and one
// wait per iteration, so the difference in time is what the layer adds.
void BM_RawGlDrawCalls(benchmark::State& state) {
    RawScene scene;
    if (!scene.Open()) {
        state.SkipWithError("no context");
        return;
    }
    float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    auto draw = [&] {
        for (int i = 0; i < kDrawsPerIteration; ++i) {
            colour[1] = float(i & 255) / 255.0f;
            glUniform4fv(scene.colourLocation, 1, colour);
            glDrawArrays(GL_TRIANGLES, 3 * i, 3);
        }
        // Blocks until the drawing is complete, the counterpart of the layer's event wait.
        glFinish();
    };
    draw();
    for (auto _ : state) draw();
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
    scene.Close();
}
BENCHMARK(BM_RawGlDrawCalls)->Apply(Repeated);

void BM_RawGlTriangles(benchmark::State& state) {
    RawScene scene;
    if (!scene.Open()) {
        state.SkipWithError("no context");
        return;
    }
    const float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    glUniform4fv(scene.colourLocation, 1, colour);
    auto draw = [&] {
        // Both arguments count vertices: it starts at 3000 and draws 30000, the same 10000
        // triangles as the layer's draw.
        glDrawArrays(GL_TRIANGLES, 3 * kDrawsPerIteration, 3 * kBigTriangles);
        glFinish();
    };
    draw();
    for (auto _ : state) draw();
    state.SetItemsProcessed(state.iterations() * kBigTriangles);
    scene.Close();
}
BENCHMARK(BM_RawGlTriangles)->Apply(Repeated);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, as the library's own reporter does.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Stores only the aggregates, under keys such as "BM_LayerDrawCalls/median". function_name is
    // used because the full run name also carries suffixes for options such as real time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate)
                times_[run.run_name.function_name + "/" + run.aggregate_name] =
                    run.GetAdjustedRealTime();
    }
    // Zero stands for "not measured"; the overhead calculation checks for it before dividing.
    double Time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // The arms' repetitions run shuffled together unless the command line
    // says otherwise, so that a change in the machine's load falls on both.
    std::vector<char*> args(argv, argv + argc);
    // A writable array, since the argument list holds plain char pointers. It goes in right after
    // the program name, and only when no argument mentions random_interleaving, so an explicit
    // "=false" is respected.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int k = 1; k < argc; ++k)
        given = given || strstr(argv[k], "random_interleaving") != nullptr;
    if (!given) args.insert(args.begin() + 1, interleave);
    // Counted before the closing null is added, as argc leaves out the null at the end of argv.
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* kind : {"DrawCalls", "Triangles"}) {
        // A layer median of 12 ms against 10 ms raw gives 20 percent. When either time is missing
        // the result is -1000, which can't be a real value because the ratio of two positive times
        // never falls below -100 percent.
        auto overhead = [&](const char* statistic) {
            const double layer = reporter.Time(std::string("BM_Layer") + kind + "/" + statistic);
            const double raw = reporter.Time(std::string("BM_RawGl") + kind + "/" + statistic);
            return layer > 0.0 && raw > 0.0 ? (layer / raw - 1.0) * 100.0 : -1000.0;
        };
        const double median = overhead("median"), fastest = overhead("min");
        if (median > -1000.0)
            std::printf(
                "%s: layer overhead over raw GL %+.1f%% of medians, %+.1f%% of fastest runs "
                "(target under 20%%)\n",
                kind, median, fastest);
    }
    benchmark::Shutdown();
    return 0;
}
