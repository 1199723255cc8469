/* The geographic index: latitude/longitude points under caller-chosen point numbers (typically
 * vector numbers), with radius searches by great-circle distance on a sphere of radius 6371 km
 * and bounding-box searches. It never reaches a database.
 *
 * Points fall into cells of 0.01 degree: cell (trunc(lat × 100), trunc(lng × 100)), truncation
 * toward zero, so cell 0 reaches from -0.01 to 0.01 degree, twice the width of the others.
 * Searches visit the cells their range covers in ascending latitude, then ascending longitude,
 * and report the points of one cell newest first (the latest insert or update first); each
 * stored point is reported at most once per search. Hits come in this order, not sorted by
 * distance.
 *
 * A radius search's range holds its whole circle: latitudes within r / 6371 radians of the
 * centre's, longitudes within asin(sin(r / 6371) / cos(lat)) of the centre's, and every longitude
 * up to the pole once the circle reaches a pole. Its longitudes wrap at ±180 degrees: a circle
 * across the antimeridian finds the points on the far side, whose cells are visited in ascending
 * longitude with the others (no cell twice), and a centre longitude beyond ±180 counts modulo
 * 360. A box search does not wrap: a box whose minimum longitude exceeds its maximum is refused.
 *
 * A point number may be inserted twice; it is then stored twice. One read-write lock per index:
 * insert, update and remove write; searches, the count and saves read. Nothing prints. */
#ifndef QZ_FEATURES_GEO_H
#define QZ_FEATURES_GEO_H

#include <stddef.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

typedef struct QZ_GeoPoint {
  double lat; /* degrees */
  double lng; /* degrees */
} QZ_GeoPoint;

/* `min` is the south-west corner, `max` the north-east one. */
typedef struct QZ_GeoBBox {
  QZ_GeoPoint min;
  QZ_GeoPoint max;
} QZ_GeoBBox;

/* One hit: the stored point and its distance from the search's centre. */
typedef struct QZ_GeoResult {
  size_t point_index;
  double lat;
  double lng;
  double distance_km;
} QZ_GeoResult;

typedef struct QZ_GeoIndex QZ_GeoIndex;

/* A new empty index, or null out of memory. Release with geo_destroy. */
QZ_API QZ_GeoIndex* geo_create(void);

/* Releases the index and its points; null is ignored. */
QZ_API void geo_destroy(QZ_GeoIndex* index);

/* Stores a new point. 0; -1 for a null index, a latitude outside [-90, 90] or a longitude
 * outside [-180, 180] (bounds included; NaN is outside), or out of memory. */
QZ_API int geo_insert(QZ_GeoIndex* index, size_t point_index, double lat, double lng);

/* Moves the point with this number to a new position (when the number is stored twice, the one
 * that geo_remove would take), or inserts it when there is none. 0 when a point was moved, 1 when
 * one was inserted; -1 for a null index, coordinates out of range or out of memory (the index is
 * then unchanged). */
QZ_API int geo_update(QZ_GeoIndex* index, size_t point_index, double lat, double lng);

/* Removes one point with this number. 0; -1 for a null index or when there is none. */
QZ_API int geo_remove(QZ_GeoIndex* index, size_t point_index);

/* Writes into `results` (room for `max_results`) the points whose great-circle distance from
 * (lat, lng) is at most radius_km, with that distance, in search order, stopping at max_results.
 * The number written; -1 for a null index or array, max_results 0, a negative radius, or a radius
 * or centre coordinate that is NaN or infinite. */
QZ_API int geo_radius_search(QZ_GeoIndex* index, double lat, double lng, double radius_km,
                             QZ_GeoResult* results, size_t max_results);

/* The same search, writing only the point numbers. */
QZ_API int geo_get_candidates(QZ_GeoIndex* index, double lat, double lng, double radius_km,
                              size_t* results, size_t max_count);

/* Writes the points inside the box (bounds included), each with its distance from the box's
 * centre, in search order, stopping at max_results. The number written; -1 for a null argument,
 * max_results 0, a corner that is NaN or infinite, or a box whose minimum latitude or longitude
 * exceeds its maximum (a box across the antimeridian included). */
QZ_API int geo_bbox_search(QZ_GeoIndex* index, const QZ_GeoBBox* bbox, QZ_GeoResult* results,
                           size_t max_results);

/* The number of stored points; 0 for null. */
QZ_API size_t geo_count(QZ_GeoIndex* index);

/* The haversine great-circle distance in kilometres between two points given in degrees, on a
 * sphere of radius 6371 km. */
QZ_API double geo_distance_km(double lat1, double lng1, double lat2, double lng2);

/* Writes every point to `path`: u64 count, then per point u64 number, f64 latitude, f64
 * longitude, little-endian, no header. The file is written as "<path>.tmp" and renamed over
 * `path` when complete. 0; -1 for a null argument or a failed write, which leaves an existing
 * file as it was. */
QZ_API int geo_save(QZ_GeoIndex* index, const char* path);

/* A new index holding the points of a file written by geo_save, inserted in file order; null for
 * a missing or short file, a count the file cannot hold, or a point out of range. */
QZ_API QZ_GeoIndex* geo_load(const char* path);

QZ_EXTERN_C_END

#endif
