// Canonical JSON, resource limits, logical keys and the Message and
// Conversation objects of the download store.
#pragma once

#include "downloadruntime/objectcontract/canonicaljson.hpp"
#include "downloadruntime/objectcontract/errorkind.hpp"
#include "downloadruntime/objectcontract/logicalkey.hpp"
#include "downloadruntime/objectcontract/objects.hpp"
