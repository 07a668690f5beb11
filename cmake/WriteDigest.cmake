# cmake -DINPUT=<file> -DOUTPUT=<source> -DTEMPLATE=<template> -P WriteDigest.cmake
file(SHA256 "${INPUT}" DIGEST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
