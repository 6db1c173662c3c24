#pragma once
// The stand-in tunnel library's check of a configuration, as a real one would refuse it: an
// [Interface] with a PrivateKey, at least one [Peer] with a PublicKey and an Endpoint, and the
// AmneziaWG settings Jc, Jmin, Jmax, S1, S2, H1-H4 as whole numbers where present.

#include <string>
#include <string_view>

namespace tessaline::standins::awg {

// Empty when the configuration is good, else what is wrong (never a key's value).
std::string configuration_problem(std::string_view conf);

}  // namespace tessaline::standins::awg
