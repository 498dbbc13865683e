#pragma once
// The certificate of the publisher whose signature an update package must
// carry, compiled into the program (build setting VANTREO_PUBLISHER_CERT).
#include <string_view>

std::string_view PublisherCertificatePem();
