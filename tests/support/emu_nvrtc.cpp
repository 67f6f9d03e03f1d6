// libnvrtc.so of the emulation. A "compile" checks the program against the
// host build it can run (the same gpu/nexel.cu) and the options, records
// them, and yields an image that the emulated driver maps to that build.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu_core.hpp"

using namespace nxemu;

namespace {

// Result codes whose numbers match the names nvrtcGetErrorString gives.
constexpr int NVRTC_SUCCESS = 0;
constexpr int NVRTC_ERROR_INVALID_INPUT = 3;
constexpr int NVRTC_ERROR_INVALID_PROGRAM = 4;
constexpr int NVRTC_ERROR_INVALID_OPTION = 5;
constexpr int NVRTC_ERROR_COMPILATION = 6;
constexpr int NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION = 8;
constexpr int NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION = 9;
constexpr int NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID = 10;

// A program handle: the source and name given at creation, the name expressions added before
// compiling, and the image text after a successful compile. log holds the last failure's message.
struct Program {
    std::string source;
    std::string name;
    std::vector<std::string> names;
    bool compiled = false;
    std::string log;
    std::string image;
};

// A plain cast: any non-null pointer is treated as a Program.
Program* program(void* p) { return static_cast<Program*>(p); }


// The options nexel may pass; the architecture is required.
int checkOptions(Program& prog, int count, const char** options, int& arch) {
    // Accepts only the listed flags and the architecture flag. The first other option fails and
    // its text goes into the log. When several architecture flags are given, the last one wins.
    arch = 0;
    for (int i = 0; i < count; ++i) {
        const std::string option = options[i] ? options[i] : "";
        if (option == "-std=c++17" || option == "-G" || option == "--device-debug" ||
            option == "--fmad=false")
            continue;
        if (option.rfind("--gpu-architecture=sm_", 0) == 0) {
            // 22 is the length of the "--gpu-architecture=sm_" prefix, so
            // "--gpu-architecture=sm_86" gives 86.
            arch = std::atoi(option.c_str() + 22);
            // An architecture below 75 falls through to the invalid-option error.
            if (arch >= 75) continue;
        }
        prog.log = "nvrtc: error: invalid value for --gpu-architecture (-arch) or unknown option: " +
                   option + "\n";
        return NVRTC_ERROR_INVALID_OPTION;
    }
    if (arch == 0) {
        prog.log = "nvrtc: error: no --gpu-architecture given to the emulation\n";
        return NVRTC_ERROR_INVALID_OPTION;
    }
    return NVRTC_SUCCESS;
}

}  // namespace

extern "C" {

// Header arrays are ignored. A null name falls back to "default_program", and the chosen name is
// recorded for the tests.
int nvrtcCreateProgram(void** prog, const char* source, const char* name, int headers,
                       const char**, const char**) {
    if (!prog || !source || headers < 0) return NVRTC_ERROR_INVALID_INPUT;
    auto* p = new Program();
    p->source = source;
    p->name = name ? name : "default_program";
    recordProgramName(p->name);
    *prog = p;
    return NVRTC_SUCCESS;
}

int nvrtcCompileProgram(void* prog, int count, const char** options) {
    Program* p = program(prog);
    if (!p) return NVRTC_ERROR_INVALID_PROGRAM;
    std::string joined;
    // Options are joined with newlines and recorded before any check, so the tests also see option
    // sets that are rejected.
    for (int i = 0; i < count; ++i) joined += std::string(i ? "\n" : "") + options[i];
    recordCompileOptions(joined);
    int arch = 0;
    if (const int r = checkOptions(*p, count, options, arch)) return r;
    // The source must equal, byte for byte, one of the two programs the host build can run: the
    // full kernel source or the pair search's program.
    if (p->source != kernelSourceText() && p->source != pairsProgramText()) {
        p->log = p->name + "(1): error: the emulation runs only its host builds of gpu/nexel.cu and gpu/pairs.cu, "
                           "and this source differs from it\n1 error detected in the compilation of \"" +
                 p->name + "\".\n";
        return NVRTC_ERROR_COMPILATION;
    }
    // Every name expression must be a kernel in the table; the first unknown one fails the
    // compile.
    for (const auto& n : p->names) {
        if (!findKernel(n)) {
            p->log = p->name + ": error: no kernel named " + n + "\n";
            return NVRTC_ERROR_COMPILATION;
        }
    }
    p->compiled = true;
    p->log.clear();
    // The image is only a marker plus the architecture, for example "NXEMU-CUBIN sm_86\n", which
    // cuModuleLoadDataEx parses back.
    p->image = "NXEMU-CUBIN sm_" + std::to_string(arch) + "\n";
    countCompile(p->names);
    return NVRTC_SUCCESS;
}

// The size counts the terminating null that nvrtcGetPTX copies.
int nvrtcGetPTXSize(void* prog, std::size_t* size) {
    Program* p = program(prog);
    if (!p || !size) return NVRTC_ERROR_INVALID_INPUT;
    if (!p->compiled) return NVRTC_ERROR_INVALID_PROGRAM;
    *size = p->image.size() + 1;
    return NVRTC_SUCCESS;
}

int nvrtcGetPTX(void* prog, char* out) {
    Program* p = program(prog);
    if (!p || !out) return NVRTC_ERROR_INVALID_INPUT;
    if (!p->compiled) return NVRTC_ERROR_INVALID_PROGRAM;
    std::memcpy(out, p->image.c_str(), p->image.size() + 1);
    return NVRTC_SUCCESS;
}

// PTX and CUBIN are the same image here.
int nvrtcGetCUBINSize(void* prog, std::size_t* size) { return nvrtcGetPTXSize(prog, size); }
int nvrtcGetCUBIN(void* prog, char* out) { return nvrtcGetPTX(prog, out); }

// Works before any compile too: an empty log gives size 1, for the terminator.
int nvrtcGetProgramLogSize(void* prog, std::size_t* size) {
    Program* p = program(prog);
    if (!p || !size) return NVRTC_ERROR_INVALID_INPUT;
    *size = p->log.size() + 1;
    return NVRTC_SUCCESS;
}

int nvrtcGetProgramLog(void* prog, char* out) {
    Program* p = program(prog);
    if (!p || !out) return NVRTC_ERROR_INVALID_INPUT;
    std::memcpy(out, p->log.c_str(), p->log.size() + 1);
    return NVRTC_SUCCESS;
}

// Names are not mangled: the lowered name is the expression itself, pointing into the program's
// storage, so it is valid only until the program is destroyed.
int nvrtcGetLoweredName(void* prog, const char* expression, const char** lowered) {
    Program* p = program(prog);
    if (!p || !expression || !lowered) return NVRTC_ERROR_INVALID_INPUT;
    if (!p->compiled) return NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION;
    for (const auto& n : p->names) {
        if (n == expression) {
            *lowered = n.c_str();
            return NVRTC_SUCCESS;
        }
    }
    return NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID;
}

// Duplicate expressions are kept as separate entries.
int nvrtcAddNameExpression(void* prog, const char* expression) {
    Program* p = program(prog);
    if (!p || !expression) return NVRTC_ERROR_INVALID_INPUT;
    if (p->compiled) return NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION;
    p->names.emplace_back(expression);
    return NVRTC_SUCCESS;
}

// Sets the caller's handle to null, so a second destroy on the same variable returns
// INVALID_PROGRAM.
int nvrtcDestroyProgram(void** prog) {
    if (!prog || !*prog) return NVRTC_ERROR_INVALID_PROGRAM;
    delete program(*prog);
    *prog = nullptr;
    return NVRTC_SUCCESS;
}

const char* nvrtcGetErrorString(int result) {
    switch (result) {
    case 0: return "NVRTC_SUCCESS";
    case 1: return "NVRTC_ERROR_OUT_OF_MEMORY";
    case 2: return "NVRTC_ERROR_PROGRAM_CREATION_FAILURE";
    case 3: return "NVRTC_ERROR_INVALID_INPUT";
    case 4: return "NVRTC_ERROR_INVALID_PROGRAM";
    case 5: return "NVRTC_ERROR_INVALID_OPTION";
    case 6: return "NVRTC_ERROR_COMPILATION";
    case 7: return "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE";
    case 8: return "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION";
    case 9: return "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION";
    case 10: return "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID";
    case 11: return "NVRTC_ERROR_INTERNAL_ERROR";
    default: return "NVRTC_ERROR unknown";
    }
}

}
