// The search core's errors and their fixed messages, which the C and Python
// boundaries pass on word for word.
#pragma once

namespace nexel {

enum class Error {
    KTooSmall,
    BadCell,
    NoPoints,
    OutLength,
    Overflow,
    MaskLength,
    MeshTooFine,
    BadCutoff,
    TooManyImages,
    PairListTooLarge,
    Interrupted,
};

constexpr const char* message(Error e) {
    switch (e) {
    case Error::KTooSmall: return "k must be at least 1";
    case Error::BadCell: return "singular or non-positive cell";
    case Error::NoPoints: return "no points";
    case Error::OutLength: return "out buffer length must be n * k";
    case Error::Overflow: return "n * k overflows";
    case Error::MaskLength: return "mask length must be n";
    case Error::MeshTooFine: return "linked-cell mesh is too fine";
    case Error::BadCutoff: return "cutoff must be finite and positive";
    case Error::TooManyImages: return "periodic image count exceeds 2^24";
    case Error::PairListTooLarge: return "pair list would exceed the memory it may use";
    case Error::Interrupted: return "interrupted";
    }
    return "unknown error";
}

}  // namespace nexel
