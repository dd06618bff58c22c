// Symbols of libkvxsim.so that programs and tests use; everything else stays hidden.
#pragma once

#define KVXSIM_API __attribute__((visibility("default")))
