// Lazy access to NumPy's C API.
//
// The table is fetched at the first array operation, not at import: the
// "_ARRAY_API" capsule of numpy._core.multiarray (NumPy 2 and later), else of
// numpy.core.multiarray. Its ABI version must be the one the module was
// compiled against: a module built against one NumPy major version reads
// another's arrays wrongly, so a mismatch stops the process with a message
// instead. Every function that touches an array calls ensure_numpy_api()
// first, with the interpreter lock held.
#pragma once

namespace native::python {

void ensure_numpy_api() noexcept;

}  // namespace native::python
