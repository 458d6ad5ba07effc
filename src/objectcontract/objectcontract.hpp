// Canonical JSON, resource limits, logical keys and the Message and
// Conversation objects of the download store.
#pragma once

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
