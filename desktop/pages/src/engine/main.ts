// The hidden engine page. Its start-up lands with the engine work.
export {};
