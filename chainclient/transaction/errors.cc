/*
 * Each error is a function-local static: the first call builds it, even when threads race, and
 * later calls return a reference to that same object.
 */
#include "chainclient/transaction/errors.h"

namespace chainclient {

const common::Error& ErrInvalidAmount() {
  static const common::Error e("invalid amount");
  return e;
}

const common::Error& ErrInvalidAccount() {
  static const common::Error e("invalid account");
  return e;
}

const common::Error& ErrInvalidContractAccount() {
  static const common::Error e("conrtact account must be numbers of length 16");
  return e;
}

const common::Error& ErrInvalidParam() {
  static const common::Error e("Parmeter invalid");
  return e;
}

}  // namespace chainclient
