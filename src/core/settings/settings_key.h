#pragma once

#include "core/foundation/key_handle.h"

// The 32-byte key that seals settings.dat, its backup and the contact files: fetched
// from the process's key store on first use and kept for the life of the process.
// A new key is made only when the store answers that it holds none, and only a key the
// store then hands back is used. Throws key_store_error when the store cannot answer
// or could not keep the new key.
secret_key_t settings_encryption_key();

// Forgets the kept key so that the next call asks the store again (as it also does after
// set_settings_key_store). For tests.
void forget_settings_encryption_key();
