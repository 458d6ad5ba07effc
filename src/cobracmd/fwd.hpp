// Declarations of the command tree's types, for headers that only name them
// in a command constructor's signature.
#pragma once

namespace sellbox::cobracmd {

class Command;
class FlagSet;
struct Flag;

}  // namespace sellbox::cobracmd
