// The chain client's shared error values. Each is one process-wide constant,
// so callers recognise it by identity with common::Error::Is().
// Thread-safe: the values are built once and never change.
#pragma once

#include "common/error.h"

namespace chainclient {

// "invalid amount"
const common::Error& ErrInvalidAmount();
// "invalid account"
const common::Error& ErrInvalidAccount();
// "conrtact account must be numbers of length 16" (the misspelling is the system's own text)
const common::Error& ErrInvalidContractAccount();
// "Parmeter invalid" (the misspelling is the system's own text)
const common::Error& ErrInvalidParam();

}  // namespace chainclient
