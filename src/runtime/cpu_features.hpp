// Which vector instruction sets this process may use.
#pragma once

namespace nexel {

// Vector instruction sets this process may use: the processor has them and
// the operating system saves their registers across context switches.
struct CpuFeatures {
    bool avx = false;
    // AVX-512F together with POPCNT, which its kernel uses to count lanes.
    bool avx512f = false;
};

// Detected on the first call, then fixed for the life of the process.
const CpuFeatures& cpu_features();

}  // namespace nexel
