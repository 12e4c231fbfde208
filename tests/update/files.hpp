#pragma once
// Whole files read and written by the update tests.
#include "testsupport/files.hpp"

namespace brisvane::updatetest {

using testsupport::slurp;
using testsupport::spit;

}  // namespace brisvane::updatetest
