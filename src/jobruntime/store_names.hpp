#pragma once


#include "objectstore/fwd.hpp"
// The job runtime is written over the object store's vocabulary (storage
// roots, control files, locks, durable objects and their error kinds): those
// names are visible in sellbox::jobruntime, unqualified and through it.

namespace sellbox::jobruntime {
using namespace sellbox::objectstore;
}  // namespace sellbox::jobruntime
