// The loader's candidate names and missing entry points, observed through
// gpuload_probe in fresh processes (the tables open once per process) whose
// library path holds only the stub or emulation libraries of a test: the
// dynamic loader is started with its cache of system libraries switched off.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "gpu/gpuload/gpuload.hpp"

namespace {

// Running the dynamic loader by hand with --inhibit-cache and --library-path means each probe
// resolves its libraries only from the test's directory, not from the system's cached ones; SetUp
// skips every fixture test when this loader cannot be executed.
const char* DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2";

// NEXEL_GPU_PROBE is a string literal joined to its neighbours at compile time, and "2>&1" folds
// stderr into the captured text, so error messages are compared like ordinary output.
std::string probe(const std::string& libraryDir, const char* command) {
    const std::string line = std::string(DYNAMIC_LOADER) + " --inhibit-cache --library-path '" +
                             libraryDir + "' '" NEXEL_GPU_PROBE "' " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    // The placeholder never equals an expected output, so a probe that cannot start fails the test
    // instead of passing silently.
    if (!pipe) return "<could not start the probe>";
    std::string output;
    std::array<char, 512> chunk;
    while (fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    // The exit status is discarded; only the printed text is checked.
    pclose(pipe);
    return output;
}

struct GpuLoader : ::testing::Test {
    void SetUp() override {
        if (access(DYNAMIC_LOADER, X_OK) != 0) GTEST_SKIP() << "no " << DYNAMIC_LOADER;
    }
};

// The runtime and NVRTC must resolve under their .so.12 names, while the driver in the same
// directory reports absent; the test name ties that to the driver being sought only by its
// unversioned name.
TEST_F(GpuLoader, VersionedNamesAreTriedInOrderAndTheDriverOnlyUnversioned) {
    const std::string dir = std::string(NEXEL_GPU_STUB_DIR) + "/versioned";
    EXPECT_EQ(probe(dir, "tables"),
              "available 1\n"
              "nvrtc-opened yes\n"
              "cudart libcudart.so.12\n"
              "nvrtc libnvrtc.so.12\n"
              "driver absent\n");
    EXPECT_EQ(probe(dir, "driver-error"), "CUDA driver library not loaded\n");
}

// The 28 characters are "available 0\n" (12) plus "nvrtc-opened no\n" (16), so only the first two
// lines are compared.
TEST_F(GpuLoader, WithoutARuntimeNothingElseIsOpened) {
    EXPECT_EQ(probe(std::string(NEXEL_GPU_STUB_DIR) + "/nvrtc_only", "tables").substr(0, 28),
              "available 0\nnvrtc-opened no\n");
    // Through the C interface the missing runtime shows up as unavailable with no error, and
    // workspace creation fails with a message.
    EXPECT_EQ(probe(std::string(NEXEL_GPU_STUB_DIR) + "/nvrtc_only", "capi"),
              "available 0 error none\n"
              "workspace none error CUDA driver or nvrtc not loaded\n");
}

TEST_F(GpuLoader, MissingEntryPointThrowsEveryTimeAndNeverEscapesTheInterface) {
    const std::string dir = std::string(NEXEL_GPU_STUB_DIR) + "/missing";
    // The same message on the second attempt shows that a failed lookup is not remembered as
    // success.
    EXPECT_EQ(probe(dir, "retry"),
              "first throws Failed to load function: cudaHostGetDevicePointer\n"
              "second throws Failed to load function: cudaHostGetDevicePointer\n");
    // The C interface turns the exception into an error string rather than letting it propagate.
    EXPECT_EQ(probe(dir, "capi"),
              "available 0 error Failed to load function: cudaHostGetDevicePointer\n"
              "workspace none error Failed to load function: cudaHostGetDevicePointer\n");
}

TEST_F(GpuLoader, EmulatedLibrariesSearchAndAMissingDriverIsReported) {
    EXPECT_EQ(probe(NEXEL_GPU_EMU_DIR, "search"), "search 0 error none\n");
    EXPECT_EQ(probe(std::string(NEXEL_GPU_EMU_DIR) + "/../emu_nodriver", "search"),
              "search 1 error CUDA driver library not loaded\n");
}

// Available means a search can run, which takes a driver: the runtime and
// NVRTC alone are not enough.
TEST_F(GpuLoader, WithoutADriverTheGpuIsNotAvailable) {
    // Only the full emulation set reports available 1; without a driver the workspace can still be
    // made.
    EXPECT_EQ(probe(NEXEL_GPU_EMU_DIR, "capi"), "available 1 error none\nworkspace made error none\n");
    EXPECT_EQ(probe(std::string(NEXEL_GPU_EMU_DIR) + "/../emu_nodriver", "capi"),
              "available 0 error none\nworkspace made error none\n");
    EXPECT_EQ(probe(std::string(NEXEL_GPU_STUB_DIR) + "/versioned", "capi"),
              "available 0 error none\nworkspace made error none\n");
}

TEST(GpuLoaderHelpers, GuardedCallMessageNamesCallResultAndPlace) {
    // A result of 0 passes without throwing.
    EXPECT_NO_THROW(gpuload::details::checkCall(0, 0, gpuload::details::cudaDriverErrorString,
                                                "cuCtxGetDevice(&cuDevice)", 12, "here.cpp"));
    try {
        gpuload::details::checkCall(201, 0, gpuload::details::cudaDriverErrorString,
                                    "cuCtxGetDevice(&cuDevice)", 12, "here.cpp");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The expected text is built with the same error-string function, so the test checks the
        // layout "call: failed with error S (error code N) at file:line" rather than the driver's
        // wording.
        EXPECT_EQ(std::string(e.what()),
                  std::string("cuCtxGetDevice(&cuDevice): failed with error ") +
                      gpuload::details::cudaDriverErrorString(201) + " (error code 201) at here.cpp:12");
    }
    try {
        // The NVRTC path formats its message the same way, using nvrtcErrorString.
        gpuload::details::checkCall(6, 0, gpuload::details::nvrtcErrorString, "nvrtcGetCUBIN(prog, cubin.data())",
                                    7, "there.cpp");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("nvrtcGetCUBIN(prog, cubin.data()): failed with error ") +
                      gpuload::details::nvrtcErrorString(6) + " (error code 6) at there.cpp:7");
    }
}

}  // namespace
