/* Quazimbrel: an embeddable vector database. This umbrella header includes every public header. */
#ifndef QUAZIMBREL_H
#define QUAZIMBREL_H

#include "core/export.h"
#include "core/types.h"
#include "core/cpu.h"
#include "schema/vector.h"
#include "storage/sparse_vector.h"
#include "search/distance.h"
#include "storage/soa_storage.h"
#include "storage/wal.h"
#include "storage/database.h"
#include "storage/database_ivf.h"
#include "storage/scalar_quant.h"
#include "storage/turboquant.h"
#include "specialized/binary_quant.h"
#include "index/kdtree.h"
#include "index/flat.h"
#include "index/hnsw_inline.h"
#include "index/diskann.h"
#include "index/ivfflat.h"
#include "index/ivfsq8.h"
#include "multimodal/metadata_index.h"
#include "search/filter.h"
#include "features/json.h"
#include "index/codebook.h"
#include "specialized/quantizer.h"
#include "api/server.h"
#include "api/grpc.h"
#include "api/rest.h"

#endif
