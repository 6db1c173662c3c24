#pragma once
// The library's export: the only name the DLL exports.
#define TESSALINE_TUNNEL_EXPORT __declspec(dllexport)
