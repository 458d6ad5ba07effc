// The keychain's declaration, for headers that only take one.
#pragma once

namespace sellbox::keychain {

class Keychain;

}  // namespace sellbox::keychain
