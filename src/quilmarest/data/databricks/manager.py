"""Running Databricks SQL queries in chunks."""

import pandas as pd


class DatabricksQueryManager:
    """Runs queries over a `DatabricksConnection` and yields their results as data frames."""

    DEFAULT_CHUNK_SIZE = 100_000

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query, chunk_size=None):
        size = chunk_size or self.DEFAULT_CHUNK_SIZE
        with self.connection.get_connection() as conn:
            cursor = conn.cursor()
            try:
                cursor.execute(query)
                columns = [d[0] for d in cursor.description]
                while True:
                    rows = cursor.fetchmany(size)
                    if not rows:
                        break
                    yield pd.DataFrame.from_records(rows, columns=columns)
            finally:
                cursor.close()
